#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/log/entry.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/log/stacktrace.hpp"
#include "test/support/env.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"

extern char** environ;

namespace orv::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;
using testsupport::MemFile;
using testsupport::splitLines;
using testsupport::ScopedTz;

// 2023-11-14T22:13:20.123456789Z
const TimePoint kTime = TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789));

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> cols;
  for (size_t pos = 0;;) {
    size_t end = line.find('\t', pos);
    cols.push_back(line.substr(pos, end - pos));
    if (end == std::string::npos) return cols;
    pos = end + 1;
  }
}

// A root logger on in-memory files with a clock the test moves.
struct TestRoot {
  explicit TestRoot(const char* ginMode) : root(*buildRoot(ginMode, {out.fd(), err.fd()}, [this] { return now; })) {}
  MemFile out, err;
  TimePoint now = kTime;
  StructuredLogger root;
};

// A stack trace's frames as (function, "path:line") pairs.
std::vector<std::pair<std::string, std::string>> framesOf(const std::string& trace) {
  std::vector<std::pair<std::string, std::string>> frames;
  const auto lines = splitLines(trace);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_THAT(lines[i + 1], StartsWith("\t")) << trace;
    frames.emplace_back(lines[i], lines[i + 1].substr(1));
  }
  EXPECT_EQ(lines.size() % 2, 0u) << trace;
  return frames;
}

// The members of a JSON object in the order they were written.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string thisFileAt(unsigned line) { return std::string(__FILE__) + ":" + std::to_string(line); }

TEST(PresetFor, OnlyExactlyReleaseIsProduction) {
  const struct {
    const char* ginMode;
    Preset want;
  } cases[] = {
      {nullptr, Preset::kDevelopment},    {"", Preset::kDevelopment},         {"release", Preset::kProduction},
      {"Release", Preset::kDevelopment},  {"RELEASE", Preset::kDevelopment},  {"release ", Preset::kDevelopment},
      {" release", Preset::kDevelopment}, {"releases", Preset::kDevelopment}, {"debug", Preset::kDevelopment},
  };
  for (const auto& c : cases) EXPECT_EQ(presetFor(c.ginMode), c.want) << (c.ginMode ? c.ginMode : "(unset)");
}

TEST(Encoding, JsonString) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\t\tn\nr\r", R"("q\"b\\t\tn\nr\r")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD is kept
      {"a\xff!", R"("a\ufffd!")"},                            // never a lead byte
      {"\x80", R"("\ufffd")"},                                // stray continuation
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut short by ASCII
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Encoding, EpochSecondsAreShortestPlainDecimals) {
  const struct {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "0.000000001"},
      {1'500'000'000, "1.5"},
      {1'700'000'000'000'000'000, "1700000000"},
      {1'700'000'000'123'456'789, "1700000000.1234567"},
      {-1'500'000'000, "-1.5"},
      {INT64_MAX, "9223372036.854776"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendEpochSeconds(out, TimePoint(std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(out, c.want) << c.nanos;
  }
}

TEST(Encoding, CallerIsTheLastTwoPathElements) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/main/pkg/monitoring/displays/detect.cpp", "displays/detect.cpp:42"},
      {"displays/detect.cpp", "displays/detect.cpp:42"},
      {"detect.cpp", "detect.cpp:42"},
      {"/detect.cpp", "/detect.cpp:42"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendCaller(out, c.file, 42);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Encoding, LocalTimeHasMillisecondsAndZoneOffset) {
  const struct {
    const char* tz;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 1'700'000'000'123'999'999, "2023-11-14T22:13:20.123Z"},
      {"AEST-10", 1'700'000'000'000'000'000, "2023-11-15T08:13:20.000+1000"},
      {"NST+3:30", 1'700'000'000'999'000'000, "2023-11-14T18:43:20.999-0330"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    std::string out;
    detail::appendLocalTime(out, TimePoint(std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(out, c.want) << c.tz;
  }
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
    for (auto name : c.names) logger = logger.named(name);
    EXPECT_EQ(logger.name(), c.want);
  }
  EXPECT_EQ(GetStructuredLogger("monitoring/displays").name(), "monitoring/displays");
  EXPECT_EQ(GetLogger("x11").structured().named("").name(), "x11");
}

TEST(PackageLogger, OneLoggerPerName) {
  const Logger& x11 = PackageLogger("x11");
  EXPECT_EQ(&PackageLogger("x11"), &x11);
  EXPECT_NE(&PackageLogger("monitoring/displays"), &x11);
  EXPECT_EQ(x11.structured().name(), "x11");
  EXPECT_EQ(PackageLogger("monitoring/displays").structured().name(), "monitoring/displays");
}

TEST(NamedLogger, ProductionEntryHasItsMembersInOrder) {
  TestRoot t("release");
  const Logger logger(t.root.named("monitoring/displays"));
  const unsigned line = __LINE__ + 1;
  logger.Error("Failed to connect to X11");

  const auto lines = t.out.lines();
  ASSERT_EQ(lines.size(), 1u) << t.out.text();
  EXPECT_TRUE(t.out.text().ends_with("}\n"));
  const Json entry = Json::parse(lines[0]);
  EXPECT_THAT(keysOf(entry), ElementsAre("level", "ts", "logger", "caller", "msg", "stacktrace"));
  EXPECT_EQ(entry["level"], "error");
  EXPECT_EQ(entry["ts"].get<double>(), 1700000000.1234567);
  EXPECT_EQ(entry["logger"], "monitoring/displays");
  EXPECT_EQ(entry["caller"], "log/named_test.cpp:" + std::to_string(line));
  EXPECT_EQ(entry["msg"], "Failed to connect to X11");
  const auto frames = framesOf(entry["stacktrace"]);
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].first, HasSubstr("NamedLogger_ProductionEntryHasItsMembersInOrder_Test::TestBody"));
  EXPECT_EQ(frames[0].second, thisFileAt(line));
  EXPECT_EQ(t.err.text(), "");
}

TEST(NamedLogger, DevelopmentLineHasFiveColumnsThenTheStackTrace) {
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
  const auto frames = framesOf(text.substr(firstEnd + 1, text.size() - firstEnd - 2));
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].first, HasSubstr("DevelopmentLineHasFiveColumnsThenTheStackTrace_Test::TestBody"));
  EXPECT_EQ(frames[0].second, thisFileAt(line));
}

TEST(NamedLogger, MessageIsEscapedInProductionAndRawInDevelopment) {
  const std::string message = "say \"hi\" \\ \tthen\nnext \x01 bad \xff end";
  {
    TestRoot t("release");
    t.root.write(Level::kInfo, message, std::source_location::current());
    EXPECT_THAT(t.out.text(), HasSubstr(R"("msg":"say \"hi\" \\ \tthen\nnext \u0001 bad \ufffd end")"));
    EXPECT_EQ(Json::parse(t.out.text())["msg"], "say \"hi\" \\ \tthen\nnext \x01 bad \xef\xbf\xbd end");
  }
  {
    TestRoot t("");
    t.root.write(Level::kInfo, message, std::source_location::current());
    EXPECT_THAT(t.out.text(), HasSubstr("\t" + message + "\n"));
  }
}

// Two levels of calls so the trace's order can be checked: the inner one is
// inlined into the outer, which still makes a frame of its own.
[[gnu::always_inline]] inline unsigned logFromInner(const Logger& logger) {
  const unsigned line = __LINE__ + 1;
  logger.Errorf("{}% of {} failed", 50, "captures");
  return line;
}
[[gnu::noinline]] std::pair<unsigned, unsigned> logFromOuter(const Logger& logger) {
  const unsigned line = __LINE__ + 1;
  const unsigned inner = logFromInner(logger);
  asm volatile("");  // keeps the call from becoming a tail call
  return {inner, line};
}

TEST(NamedLogger, StackTraceStartsAtTheCallerAndGoesOutward) {
  TestRoot t("release");
  const unsigned line = __LINE__ + 1;
  const auto [inner, outer] = logFromOuter(Logger(t.root.named("x11")));

  const Json entry = Json::parse(t.out.text());
  EXPECT_EQ(entry["msg"], "50% of captures failed");
  EXPECT_EQ(entry["caller"], "log/named_test.cpp:" + std::to_string(inner));
  const auto frames = framesOf(entry["stacktrace"]);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_THAT(frames[0].first, HasSubstr("logFromInner"));
  EXPECT_EQ(frames[0].second, thisFileAt(inner));
  EXPECT_THAT(frames[1].first, HasSubstr("logFromOuter"));
  EXPECT_EQ(frames[1].second, thisFileAt(outer));
  EXPECT_THAT(frames[2].first, HasSubstr("StackTraceStartsAtTheCallerAndGoesOutward_Test::TestBody"));
  EXPECT_EQ(frames[2].second, thisFileAt(line));
  for (const auto& [function, where] : frames) {
    EXPECT_THAT(where, ::testing::Not(HasSubstr("pkg/log/named.cpp"))) << function;
    EXPECT_THAT(where, ::testing::Not(HasSubstr("pkg/log/logger.hpp"))) << function;
  }
}

TEST(StackTrace, FramesFromTheCallsAtEachAddress) {
  using detail::Calls;
  using detail::Frame;
  const detail::CallerPosition caller{"void orv::displays::openDisplay(int)", "/src/displays/detect.cpp", 26};
  const Frame layer{"orv::log::Logger::Error(std::basic_string_view<char>) const", "/src/pkg/log/logger.hpp", 170};
  const Frame open{"orv::displays::openDisplay(int)", "/src/displays/detect.cpp", 25};
  const Frame watch{"orv::displays::watchDisplays()", "/src/displays/detect.cpp", 44};
  const Frame main{"main", "/src/agent/main.cpp", 9};
  const Frame libraryCall{"std::function<void ()>::operator()() const", "", 0};
  const Frame unknown{};
  const struct {
    const char* what;
    std::vector<Calls> chain;
    const char* want;
  } cases[] = {
      {"the layer's inlined call is left out; the caller's frame has its line",
       {{layer, open}, {watch}},
       "orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26\n"
       "orv::displays::watchDisplays()\n\t/src/displays/detect.cpp:44"},
      {"the layer's out-of-line frames are left out too",
       {{layer}, {layer}, {open}},
       "orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26"},
      {"an inlined call is a frame of its own",
       {{open, watch}},
       "orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26\n"
       "orv::displays::watchDisplays()\n\t/src/displays/detect.cpp:44"},
      {"the walk ends after main",
       {{open}, {main}, {watch}},
       "orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26\n"
       "main\n\t/src/agent/main.cpp:9"},
      {"frames without a source: named or ?? in between, dropped at the end",
       {{open}, {libraryCall}, {unknown}, {watch}, {libraryCall}, {unknown}},
       "orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26\n"
       "std::function<void ()>::operator()() const\n\t??:0\n??\n\t??:0\n"
       "orv::displays::watchDisplays()\n\t/src/displays/detect.cpp:44"},
      {"without debug information the caller's position alone",
       {{{"", "", 0}}, {{"orv::displays::watchDisplays()", "", 0}}, {unknown}},
       "void orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26"},
      {"a call in another file replaced the caller by a tail call",
       {{main}},
       "void orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26\n"
       "main\n\t/src/agent/main.cpp:9"},
      {"nothing captured", {}, "void orv::displays::openDisplay(int)\n\t/src/displays/detect.cpp:26"},
  };
  for (const auto& c : cases) {
    std::vector<const Calls*> chain;
    for (const Calls& calls : c.chain) chain.push_back(&calls);
    EXPECT_EQ(detail::formatTrace(caller, chain), c.want) << c.what;
  }
}

TEST(NamedLogger, StackTraceOfAThreadEndsAtItsStart) {
  TestRoot t("release");
  unsigned line = 0;
  std::thread([&] {
    line = __LINE__ + 1;
    Logger(t.root).Error("from a thread");
  }).join();
  const auto frames = framesOf(Json::parse(t.out.text())["stacktrace"]);
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].first, HasSubstr("operator()"));  // the lambda's
  EXPECT_EQ(frames[0].second, thisFileAt(line));
  // No "??" and none of the thread library's start-up, even where its debug
  // information is installed.
  for (const auto& [function, where] : frames) EXPECT_THAT(where, MatchesRegex("/.+:[1-9][0-9]*")) << function;
}

// Calls itself Depth times, each level a function of its own, then logs: a
// trace with Depth + 1 addresses no other trace has.
template <int Tag, int Depth>
[[gnu::noinline]] void logDeep(const Logger& logger) {
  if constexpr (Depth == 0) {
    logger.Error("deep");
  } else {
    logDeep<Tag, Depth - 1>(logger);
  }
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST(NamedLogger, CachedFramesAreBoundedAndGiveTheSameTrace) {
  TestRoot t("release");
  const Logger logger(t.root);
  auto traceOf = [&](void (*log)(const Logger&)) {
    const size_t before = t.out.text().size();
    log(logger);
    return Json::parse(t.out.text().substr(before))["stacktrace"].get<std::string>();
  };
  // The same call three times: symbolised, then from the cache, then
  // symbolised again after 300 other addresses have pushed it out.
  std::vector<std::string> traces;
  for (int round = 0; round < 3; ++round) {
    traces.push_back(traceOf(logDeep<0, 50>));
    if (round != 1) continue;
    for (auto log : {logDeep<1, 59>, logDeep<2, 59>, logDeep<3, 59>, logDeep<4, 59>, logDeep<5, 59>}) {
      EXPECT_THAT(traceOf(log), HasSubstr("logDeep<"));
      EXPECT_LE(detail::cachedAddresses(), detail::kCachedAddresses);
    }
  }
  const auto frames = framesOf(traces[0]);
  ASSERT_GE(frames.size(), 51u) << traces[0];
  EXPECT_THAT(frames[0].first, HasSubstr("logDeep<0, 0>"));
  EXPECT_THAT(frames[50].first, HasSubstr("logDeep<0, 50>"));
  EXPECT_EQ(traces[1], traces[0]);
  EXPECT_EQ(traces[2], traces[0]);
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
    ASSERT_FALSE(lines.empty());
    const bool stack = c.ginMode[0] ? Json::parse(lines[0]).contains("stacktrace") : lines.size() > 1;
    EXPECT_EQ(stack, c.stack) << c.ginMode << " " << static_cast<int>(c.level);
  }
}

// Counts how often it is formatted.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace orv::log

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
  ASSERT_NE(detail::fnv32a("first") & 4095, detail::fnv32a("second") & 4095);
  auto linesWritten = [&](auto&& log, int times) {
    const size_t before = t.out.lines().size();
    for (int i = 0; i < times; ++i) log();
    return t.out.lines().size() - before;
  };
  EXPECT_EQ(linesWritten([&] { logger.Error("first"); }, 150), 100u);
  EXPECT_EQ(linesWritten([&] { logger.Error("second"); }, 100), 100u);
  EXPECT_EQ(linesWritten([&] { t.root.write(Level::kInfo, "first", std::source_location::current()); }, 100), 100u);
  t.now += 999ms;
  EXPECT_EQ(linesWritten([&] { logger.Error("first"); }, 50), 1u);  // 151st..200th: only the 200th
  t.now += 1ms;
  EXPECT_EQ(linesWritten([&] { logger.Error("first"); }, 100), 100u);
}

TEST(NamedLogger, FailedWriteIsReportedOnTheErrorOutputAndTheCallReturns) {
  ScopedTz tz("UTC0");
  MemFile err;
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

TEST(NamedLogger, ConcurrentEntriesNeverMix) {
  TestRoot t("release");
  const Logger logger(t.root.named("x11"));
  auto run = [&](char tag) {
    for (int i = 0; i < 50; ++i) logger.Errorf("{} {}", std::string(500, tag), i);
  };
  std::thread a(run, 'a'), b(run, 'b');
  a.join();
  b.join();
  const auto lines = t.out.lines();
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& line : lines) {
    const Json entry = Json::parse(line);
    EXPECT_THAT(entry["msg"].get<std::string>(), MatchesRegex("(a{500}|b{500}) [0-9]+"));
  }
}

TEST(NamedLogger, RootThatCannotBeBuiltEndsTheProcess) {
  EXPECT_EXIT(rootOrExit(std::unexpected(platform::Error("out of memory"))), ::testing::ExitedWithCode(1),
              MatchesRegex("[0-9/]{10} [0-9:]{8} Unable to create logger\n"));
}

// Runs the entry-writing program with `ginMode` in its environment (unset
// when null); returns its standard output and standard error.
std::pair<std::string, std::string> runEmitEntry(const char* ginMode, std::string program = EMIT_ENTRY) {
  MemFile out, err;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("GIN_MODE=")) env.emplace_back(*e);
  }
  if (ginMode) env.push_back(std::string("GIN_MODE=") + ginMode);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return {out.text(), err.text()};
}

TEST(NamedLogger, ProcessRootFollowsGinMode) {
  {
    const auto [out, err] = runEmitEntry("release");
    const std::string caller = "helpers/emit_entry.cpp:" + out.substr(0, out.find('\n'));
    ASSERT_EQ(splitLines(err).size(), 1u) << err;
    const Json entry = Json::parse(err);
    EXPECT_THAT(keysOf(entry), ElementsAre("level", "ts", "logger", "caller", "msg", "stacktrace"));
    EXPECT_EQ(entry["level"], "error");
    EXPECT_EQ(entry["logger"], "monitoring/displays");
    EXPECT_EQ(entry["caller"], caller);
    EXPECT_EQ(entry["msg"], "Failed to connect to X11");
    const auto frames = framesOf(entry["stacktrace"]);
    ASSERT_EQ(frames.size(), 2u) << entry["stacktrace"];
    EXPECT_THAT(frames[0].first, HasSubstr("connectToX11"));
    EXPECT_THAT(frames[0].second, ::testing::EndsWith(caller));
    EXPECT_EQ(frames[1].first, "main");
  }
  for (const char* ginMode : {static_cast<const char*>(nullptr), "", "Release", "release "}) {
    const auto [out, err] = runEmitEntry(ginMode);
    const auto lines = splitLines(err);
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

// Runs a tool from PATH with `args`; true if it ends with status 0.
bool runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stripped copy of the entry-writing program: its trace is the same as the
// original's when the debug link finds the debug file, and the caller's
// position alone when there is none.
TEST(NamedLogger, StrippedBinaryTracesFromItsDebugFileOrTheCallersPosition) {
  testsupport::ScratchDir scratch;
  const std::string program = scratch.path("emit_entry"), debug = scratch.path("emit_entry.debug");
  ASSERT_TRUE(runTool({"objcopy", "--only-keep-debug", EMIT_ENTRY, debug}));
  ASSERT_TRUE(runTool({"objcopy", "--strip-all", "--add-gnu-debuglink=" + debug, EMIT_ENTRY, program}));
  auto entryOf = [](const std::string& path) { return Json::parse(runEmitEntry("release", path).second); };

  const Json original = entryOf(EMIT_ENTRY);
  EXPECT_EQ(entryOf(program)["stacktrace"], original["stacktrace"]);
  std::filesystem::remove(debug);
  const Json stripped = entryOf(program);
  const auto frames = framesOf(stripped["stacktrace"]);
  ASSERT_EQ(frames.size(), 1u) << stripped["stacktrace"];
  EXPECT_THAT(frames[0].first, HasSubstr("connectToX11"));
  EXPECT_THAT(frames[0].second, ::testing::EndsWith(stripped["caller"].get<std::string>()));
  EXPECT_EQ(frames[0].second, framesOf(original["stacktrace"])[0].second);
}

}  // namespace
}  // namespace orv::log
