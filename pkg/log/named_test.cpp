/*
 * Checks named loggers from the choice of preset to the bytes written: how names join, the JSON
 * and console forms, escaping, stack traces, sampling, failed writes and whole entries under
 * threads. Most tests build their own root, so that preset, outputs and clock are under their
 * control, then log through it and parse what arrived. The process-wide root is fixed at start
 * from GIN_MODE, so its modes are checked through the output of a helper instead. Tests that
 * compare console times or error reports set the time zone first, since those are in local time.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/entry.hpp"
#include "pkg/log/logger.hpp"
#include "test/support/env.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/log_entries.hpp"

namespace orv::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;
using testsupport::framesOf;
using testsupport::MemFile;
using testsupport::RecordSocket;
using testsupport::runEmitEntry;
using testsupport::ScopedTz;
using testsupport::splitLines;
using testsupport::TestRoot;
using testsupport::thisFileAt;

const TimePoint kTime = testsupport::kEntryTime;

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> cols;
  for (size_t pos = 0;;) {
    size_t end = line.find('\t', pos);
    // For the last column `end` is npos, and substr cuts the oversized length to what is left.
    // Empty columns are kept: "a\t\tb" gives "a", "" and "b".
    cols.push_back(line.substr(pos, end - pos));
    if (end == std::string::npos) return cols;
    pos = end + 1;
  }
}

// The members of a JSON object in the order they were written.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  // This relies on Json being ordered_json; nlohmann's default json sorts its keys and would hide
  // a wrong order.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(PresetFor, OnlyExactlyReleaseIsProduction) {
  const struct {
    const char* ginMode;
    Preset want;
  } cases[] = {
      {nullptr, Preset::kDevelopment},    {"", Preset::kDevelopment},         {"release", Preset::kProduction},
      {"Release", Preset::kDevelopment},  {"RELEASE", Preset::kDevelopment},  {"release ", Preset::kDevelopment},
      {" release", Preset::kDevelopment}, {"releases", Preset::kDevelopment}, {"debug", Preset::kDevelopment},
  };
  // A null mode is replaced in the failure message, since a null char pointer must not be
  // streamed.
  for (const auto& c : cases) EXPECT_EQ(presetFor(c.ginMode), c.want) << (c.ginMode ? c.ginMode : "(unset)");
}

TEST(NamedLogger, NameRule) {
  TestRoot t("release");
  const struct {
    std::vector<std::string_view> names;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"x11"}, "x11"},
      {{"monitoring/displays"}, "monitoring/displays"},
      {{"monitoring", "displays"}, "monitoring.displays"},
      {{"monitoring", ""}, "monitoring"},
      {{"", "monitoring", "", "displays"}, "monitoring.displays"},
  };
  for (const auto& c : cases) {
    StructuredLogger logger = t.root;
    // An empty name leaves the logger as it is and adds no dot: "", "monitoring", "", "displays"
    // goes through "", "monitoring", "monitoring" to "monitoring.displays".
    for (auto name : c.names) logger = logger.named(name);
    EXPECT_EQ(logger.name(), c.want);
  }
  EXPECT_EQ(GetStructuredLogger("monitoring/displays").name(), "monitoring/displays");
  EXPECT_EQ(GetLogger("x11").structured().named("").name(), "x11");
}

TEST(PackageLogger, OneLoggerPerName) {
  // The reference has to stay valid while other names are added below: the map holds pointers to
  // loggers that are never freed.
  const Logger& x11 = PackageLogger("x11");
  EXPECT_EQ(&PackageLogger("x11"), &x11);
  EXPECT_NE(&PackageLogger("monitoring/displays"), &x11);
  EXPECT_EQ(x11.structured().name(), "x11");
  EXPECT_EQ(PackageLogger("monitoring/displays").structured().name(), "monitoring/displays");
}

TEST(NamedLogger, ProductionEntryHasItsMembersInOrder) {
  TestRoot t("release");
  const Logger logger(t.root.named("monitoring/displays"));
  // The number serves for both the caller and the first stack frame, so the Error call must stay
  // on the next line.
  const unsigned line = __LINE__ + 1;
  logger.Error("Failed to connect to X11");

  const auto lines = t.out.lines();
  ASSERT_EQ(lines.size(), 1u) << t.out.text();
  EXPECT_TRUE(t.out.text().ends_with("}\n"));
  const Json entry = Json::parse(lines[0]);
  EXPECT_THAT(keysOf(entry), ElementsAre("level", "ts", "logger", "caller", "msg", "stacktrace"));
  EXPECT_EQ(entry["level"], "error");
  // The comparison is exact, so the digits written must parse to the very same double as this
  // literal.
  EXPECT_EQ(entry["ts"].get<double>(), 1700000000.1234567);
  EXPECT_EQ(entry["logger"], "monitoring/displays");
  EXPECT_EQ(entry["caller"], "log/named_test.cpp:" + std::to_string(line));
  EXPECT_EQ(entry["msg"], "Failed to connect to X11");
  const auto frames = framesOf(entry["stacktrace"]);
  ASSERT_FALSE(frames.empty());
  // The first frame is the test body itself, which shows that the logging layer's own frames were
  // left out.
  EXPECT_THAT(frames[0].first, HasSubstr("NamedLogger_ProductionEntryHasItsMembersInOrder_Test::TestBody"));
  EXPECT_EQ(frames[0].second, thisFileAt(line));
  EXPECT_EQ(t.err.text(), "");
}

TEST(NamedLogger, DevelopmentLineHasFiveColumnsThenTheStackTrace) {
  // Console times are local, so the zone is fixed before anything is logged; otherwise the
  // expected hour and the "Z" would depend on the machine.
  ScopedTz tz("UTC0");
  TestRoot t(nullptr);
  const Logger logger(t.root.named("monitoring/displays"));
  const unsigned line = __LINE__ + 1;
  logger.Error("Failed to connect to X11");

  const std::string text = t.out.text();
  ASSERT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << text;
  const size_t firstEnd = text.find('\n');
  EXPECT_THAT(splitTabs(text.substr(0, firstEnd)),
              ElementsAre("2023-11-14T22:13:20.123Z", "ERROR", "monitoring/displays",
                          "log/named_test.cpp:" + std::to_string(line), "Failed to connect to X11"));
  // The trace lies between the first line feed and the final one. For "ab\ncd\n", of size 6 with
  // firstEnd 2, this takes 2 characters from position 3: "cd".
  const auto frames = framesOf(text.substr(firstEnd + 1, text.size() - firstEnd - 2));
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].first, HasSubstr("DevelopmentLineHasFiveColumnsThenTheStackTrace_Test::TestBody"));
  EXPECT_EQ(frames[0].second, thisFileAt(line));
}

TEST(NamedLogger, MessageIsEscapedInProductionAndRawInDevelopment) {
  // The space after each hex escape ends it; without one, the "b" of "bad" or the "e" of "end"
  // would be read as a further hex digit. The byte 0xff is not valid UTF-8.
  const std::string message = "say \"hi\" \\ \tthen\nnext \x01 bad \xff end";
  {
    TestRoot t("release");
    t.root.write(Level::kInfo, message, std::source_location::current());
    EXPECT_THAT(t.out.text(), HasSubstr(R"("msg":"say \"hi\" \\ \tthen\nnext \u0001 bad \ufffd end")"));
    // Parsing gives back the message except for the invalid byte, which has become U+FFFD, three
    // bytes in UTF-8.
    EXPECT_EQ(Json::parse(t.out.text())["msg"], "say \"hi\" \\ \tthen\nnext \x01 bad \xef\xbf\xbd end");
  }
  {
    TestRoot t("");
    t.root.write(Level::kInfo, message, std::source_location::current());
    // At info level no stack trace follows, so the raw message, its own line feed included, is the
    // last column and ends the entry.
    EXPECT_THAT(t.out.text(), HasSubstr("\t" + message + "\n"));
  }
}

TEST(NamedLogger, StackTraceLevelFollowsThePreset) {
  const struct {
    const char* ginMode;
    Level level;
    bool stack;
  } cases[] = {
      {"release", Level::kInfo, false}, {"release", Level::kWarn, false}, {"release", Level::kError, true},
      {"", Level::kDebug, false},       {"", Level::kInfo, false},        {"", Level::kWarn, true},
      {"", Level::kError, true},
  };
  for (const auto& c : cases) {
    TestRoot t(c.ginMode);
    t.root.write(c.level, "entry", std::source_location::current());
    const auto lines = t.out.lines();
    // Debug under "release" is not among the cases because it writes nothing and would stop here.
    ASSERT_FALSE(lines.empty());
    // An empty mode means development, where a trace shows as further lines; in production it is a
    // member of the one JSON line. The mode is indexed, so a case must not use a null pointer.
    const bool stack = c.ginMode[0] ? Json::parse(lines[0]).contains("stacktrace") : lines.size() > 1;
    EXPECT_EQ(stack, c.stack) << c.ginMode << " " << static_cast<int>(c.level);
  }
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, so that the count reaches the test even if the value is copied or passed as const.
  int* formatted;
};

}  // namespace
}  // namespace orv::log

// The specialisation has to stand outside orv::log and before the first Debugf call with a
// Counted, which is why the namespaces are closed above and reopened below.
template <>
struct fmt::formatter<orv::log::Counted> : fmt::formatter<int> {
  auto format(const orv::log::Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace orv::log {
namespace {

TEST(NamedLogger, DebugIsWrittenInDevelopmentAndDroppedUnformattedInProduction) {
  const struct {
    const char* ginMode;
    size_t lines;
    int formatted;
  } cases[] = {{"", 1, 1}, {"release", 0, 0}};
  for (const auto& c : cases) {
    TestRoot t(c.ginMode);
    int formatted = 0;
    // A count of 0 in production shows that the level is checked before the arguments are
    // formatted.
    Logger(t.root).Debugf("value {}", Counted{&formatted});
    EXPECT_EQ(t.out.lines().size(), c.lines) << c.ginMode;
    EXPECT_EQ(formatted, c.formatted) << c.ginMode;
  }
}

TEST(NamedLogger, ProductionSamplesPerLevelAndMessageEachSecond) {
  const struct {
    const char* ginMode;
    int entries;
    size_t lines;
    int lastWritten;  // the entry the last line came from
  } cases[] = {
      {"release", 150, 100, 100}, {"release", 250, 101, 200}, {"release", 299, 101, 200},
      {"release", 300, 102, 300}, {"", 250, 250, 250},
  };
  for (const auto& c : cases) {
    TestRoot t(c.ginMode);
    const Logger logger(t.root);
    // Entry i (from 1) is at kTime + i µs, so its "ts" tells which it was.
    for (int i = 1; i <= c.entries; ++i) {
      // Even 300 entries span only 300 µs, so they all fall into one sampling second. Of 250, the
      // first 100 and the 200th are written, 101 in all; the 300th would be the next.
      t.now = kTime + std::chrono::microseconds(i);
      logger.Error("Failed to capture");
    }
    // Development entries span several lines with their stack traces.
    std::vector<std::string> lines;
    for (auto& line : t.out.lines()) {
      if (line.find("Failed to capture") != std::string::npos) lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), c.lines) << c.ginMode << " " << c.entries;
    if (c.ginMode[0]) {
      const double ts = Json::parse(lines.back())["ts"];
      // Near 1.7e9 neighbouring doubles are about 0.24 µs apart, so entries 1 µs apart still have
      // different times and exact equality picks out one entry.
      const double want = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  (kTime + std::chrono::microseconds(c.lastWritten)).time_since_epoch())
                                                  .count()) /
                          1e9;
      EXPECT_EQ(ts, want) << c.entries;
    }
  }
}

TEST(NamedLogger, SamplingCountsLevelsAndMessagesApartAndRestartsEachSecond) {
  TestRoot t("release");
  const Logger logger(t.root);
  // 4095 masks the hash to one of the 4096 counters of a level. If both messages shared a counter,
  // the counts below would be wrong.
  ASSERT_NE(detail::fnv32a("first") & 4095, detail::fnv32a("second") & 4095);
  // Production entries take one line each, so the growth in lines is the number of entries let
  // through.
  auto linesWritten = [&](auto&& log, int times) {
    const size_t before = t.out.lines().size();
    for (int i = 0; i < times; ++i) log();
    return t.out.lines().size() - before;
  };
  EXPECT_EQ(linesWritten([&] { logger.Error("first"); }, 150), 100u);
  EXPECT_EQ(linesWritten([&] { logger.Error("second"); }, 100), 100u);
  // The same text at another level has its own counter, so it starts from 1 again.
  EXPECT_EQ(linesWritten([&] { t.root.write(Level::kInfo, "first", std::source_location::current()); }, 100), 100u);
  t.now += 999ms;
  EXPECT_EQ(linesWritten([&] { logger.Error("first"); }, 50), 1u);  // 151st..200th: only the 200th
  // The clock is now exactly one second past the first entry. The window excludes its end, so the
  // count restarts and all 100 pass.
  t.now += 1ms;
  EXPECT_EQ(linesWritten([&] { logger.Error("first"); }, 100), 100u);
}

TEST(NamedLogger, FailedWriteIsReportedOnTheErrorOutputAndTheCallReturns) {
  ScopedTz tz("UTC0");
  MemFile err;
  // Writing to a descriptor opened only for reading fails with EBADF, which gives the error text
  // expected below.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  const Logger logger(*buildRoot("release", {readOnly, err.fd()}, [] { return kTime; }));
  logger.Error("lost");
  logger.Error("lost again");
  ::close(readOnly);
  EXPECT_EQ(err.text(),
            "2023-11-14T22:13:20.123Z write error: bad file descriptor\n"
            "2023-11-14T22:13:20.123Z write error: bad file descriptor\n");
}

// Each entry, its stack trace with it, is one write, so entries of several
// threads never mix: on a record socket an entry in two writes would arrive
// as two records.
TEST(NamedLogger, EachEntryIsOneWriteAndEntriesNeverMix) {
  RecordSocket out;
  MemFile err;
  const auto development = buildRoot("", {out.fd(), err.fd()});
  ASSERT_TRUE(development);
  Logger(development->named("x11")).Error("with its trace");
  const auto traced = out.records();
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_THAT(traced[0], MatchesRegex("[^\n]*\twith its trace\n(.+\n)+"));

  const auto production = buildRoot("release", {out.fd(), err.fd()});
  ASSERT_TRUE(production);
  const Logger logger(production->named("x11"));
  auto run = [&](char tag) {
    // All 80 entries together stay below the 100 that sampling lets through, so none is dropped,
    // whichever counters the messages fall on.
    for (int i = 0; i < 40; ++i) logger.Errorf("{} {}", std::string(500, tag), i);
  };
  std::thread a(run, 'a'), b(run, 'b');
  a.join();
  b.join();
  const auto records = out.records();
  ASSERT_EQ(records.size(), 80u);
  for (const auto& record : records) {
    ASSERT_TRUE(record.ends_with("\n")) << record;
    // Parsing fails on anything after the first object, so two entries run together in one record
    // would be caught.
    const Json entry = Json::parse(record);
    EXPECT_THAT(entry["msg"].get<std::string>(), MatchesRegex("(a{500}|b{500}) [0-9]+"));
  }
  EXPECT_EQ(err.text(), "");
}

TEST(NamedLogger, RootThatCannotBeBuiltEndsTheProcess) {
  // The line holds only the fixed text; the error that the result carries is not printed.
  EXPECT_EXIT(rootOrExit(std::unexpected(platform::Error("out of memory"))), ::testing::ExitedWithCode(1),
              MatchesRegex("[0-9/]{10} [0-9:]{8} Unable to create logger\n"));
}

TEST(NamedLogger, ProcessRootFollowsGinMode) {
  {
    const auto [out, err] = runEmitEntry("release");
    // The first line of the helper's standard output is taken as the line number of its logging
    // call.
    const std::string caller = "helpers/emit_entry.cpp:" + out.substr(0, out.find('\n'));
    ASSERT_EQ(splitLines(err).size(), 1u) << err;
    const Json entry = Json::parse(err);
    EXPECT_THAT(keysOf(entry), ElementsAre("level", "ts", "logger", "caller", "msg", "stacktrace"));
    EXPECT_EQ(entry["level"], "error");
    EXPECT_EQ(entry["logger"], "monitoring/displays");
    EXPECT_EQ(entry["caller"], caller);
    EXPECT_EQ(entry["msg"], "Failed to connect to X11");
    const auto frames = framesOf(entry["stacktrace"]);
    // The trace ends at main, because formatTrace drops the C runtime's start-up frames after it.
    ASSERT_EQ(frames.size(), 2u) << entry["stacktrace"];
    EXPECT_THAT(frames[0].first, HasSubstr("connectToX11"));
    EXPECT_THAT(frames[0].second, ::testing::EndsWith(caller));
    EXPECT_EQ(frames[1].first, "main");
  }
  // The cast gives all elements one type; a bare nullptr beside string literals would keep the
  // list's type from being deduced.
  for (const char* ginMode : {static_cast<const char*>(nullptr), "", "Release", "release "}) {
    const auto [out, err] = runEmitEntry(ginMode);
    const auto lines = splitLines(err);
    // The entry takes one line and each frame two, its function and its position, so one frame
    // already makes three.
    ASSERT_GE(lines.size(), 3u) << err;
    const auto cols = splitTabs(lines[0]);
    ASSERT_EQ(cols.size(), 5u) << lines[0];
    EXPECT_EQ(cols[1], "ERROR");
    EXPECT_EQ(cols[2], "monitoring/displays");
    EXPECT_EQ(cols[3], "helpers/emit_entry.cpp:" + out.substr(0, out.find('\n')));
    EXPECT_EQ(cols[4], "Failed to connect to X11");
    EXPECT_THAT(lines[1], HasSubstr("connectToX11"));
  }
}

}  // namespace
}  // namespace orv::log
