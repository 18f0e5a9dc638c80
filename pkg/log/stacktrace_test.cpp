/*
 * Checks traces from both ends: some tests log through a real Logger, parse the captured JSON
 * entry and split its stack trace into pairs of function and file:line, while another feeds
 * hand-built calls straight to formatTrace. Expected line numbers are taken with __LINE__ + 1, so
 * the statement after such a line has to stay directly below it. The remaining tests push the
 * frame cache past its bound and run a separate program with and without its debug file.
 */
#include "pkg/log/stacktrace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/log/logger.hpp"
#include "test/support/log_entries.hpp"
#include "test/support/scratch.hpp"

namespace orv::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::ordered_json;
using testsupport::framesOf;
using testsupport::runEmitEntry;
using testsupport::TestRoot;
using testsupport::thisFileAt;

// Two levels of calls so the trace's order can be checked: the inner one is
// inlined into the outer, which still makes a frame of its own.
[[gnu::always_inline]] inline unsigned logFromInner(const Logger& logger) {
  // The sum names the line of the Errorf call. A line put between the two would make the returned
  // number wrong and fail the tests that compare it.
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

TEST(StackTrace, StartsAtTheCallerAndGoesOutward) {
  TestRoot t("release");
  const unsigned line = __LINE__ + 1;
  const auto [inner, outer] = logFromOuter(Logger(t.root.named("x11")));

  // Parsing the whole output also requires that exactly one entry was written, since a second one
  // after it would be a parse error.
  const Json entry = Json::parse(t.out.text());
  EXPECT_EQ(entry["msg"], "50% of captures failed");
  EXPECT_EQ(entry["caller"], "log/stacktrace_test.cpp:" + std::to_string(inner));
  const auto frames = framesOf(entry["stacktrace"]);
  // Stops the test here on a short trace, because the checks below index up to frames[2].
  ASSERT_GE(frames.size(), 3u);
  EXPECT_THAT(frames[0].first, HasSubstr("logFromInner"));
  EXPECT_EQ(frames[0].second, thisFileAt(inner));
  EXPECT_THAT(frames[1].first, HasSubstr("logFromOuter"));
  EXPECT_EQ(frames[1].second, thisFileAt(outer));
  EXPECT_THAT(frames[2].first, HasSubstr("StackTrace_StartsAtTheCallerAndGoesOutward_Test::TestBody"));
  EXPECT_EQ(frames[2].second, thisFileAt(line));
  // The layer's own files must be missing from the whole trace, not just from its start.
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
  // Lies in another file than the caller. In the tail-call case main is the only call, and the
  // caller is expected as an extra frame before it, with main.cpp:9 left as it is.
  const Frame main{"main", "/src/agent/main.cpp", 9};
  const Frame libraryCall{"std::function<void ()>::operator()() const", "", 0};
  const Frame unknown{};
  const struct {
    const char* what;
    // One element per return address, each holding the calls that share it, innermost first.
    // {{layer, open}, {watch}} is thus two addresses and three calls, of which two frames remain
    // once `layer` is skipped.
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
    // formatTrace takes pointers, so the chain borrows the lists owned by `cases`; the loops go by
    // reference because pointers into a copy would dangle. For the "nothing captured" case the
    // chain is empty and the caller alone makes the trace.
    std::vector<const Calls*> chain;
    for (const Calls& calls : c.chain) chain.push_back(&calls);
    EXPECT_EQ(detail::formatTrace(caller, chain), c.want) << c.what;
  }
}

TEST(StackTrace, OfAThreadEndsAtItsStart) {
  TestRoot t("release");
  unsigned line = 0;
  // The thread writes `line` and the output, and both are read only after join(), which orders
  // those writes before the reads. The lambda captures by reference, which is sound since the
  // thread has ended before the locals go away.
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
  // Has to be `if constexpr`: it discards the recursive branch at Depth 0. A plain `if` would
  // still instantiate logDeep<Tag, -1>, then -2, and so on without end.
  if constexpr (Depth == 0) {
    logger.Error("deep");
  } else {
    logDeep<Tag, Depth - 1>(logger);
  }
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST(StackTrace, CachedFramesAreBoundedAndGiveTheSameTrace) {
  TestRoot t("release");
  const Logger logger(t.root);
  // The output keeps growing over the test, so the length before the call marks where the new
  // entry starts and only that tail is parsed.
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
    // Rounds 0 and 2 only take the trace. The eviction runs after round 1, so the second trace
    // still finds its addresses cached and the third does not.
    if (round != 1) continue;
    // Each of the five tags has 60 levels, 59 down to 0, with code addresses of their own: 5 * 60
    // = 300, more than the 256 that are kept. The bound is checked after each trace, so going over
    // it for a while fails too.
    for (auto log : {logDeep<1, 59>, logDeep<2, 59>, logDeep<3, 59>, logDeep<4, 59>, logDeep<5, 59>}) {
      EXPECT_THAT(traceOf(log), HasSubstr("logDeep<"));
      EXPECT_LE(detail::cachedAddresses(), detail::kCachedAddresses);
    }
  }
  const auto frames = framesOf(traces[0]);
  // Depths 0 to 50 make 51 frames, and frames[50] is read below. The innermost level logs, so
  // depth 0 comes first and depth 50 last.
  ASSERT_GE(frames.size(), 51u) << traces[0];
  EXPECT_THAT(frames[0].first, HasSubstr("logDeep<0, 0>"));
  EXPECT_THAT(frames[50].first, HasSubstr("logDeep<0, 50>"));
  EXPECT_EQ(traces[1], traces[0]);
  EXPECT_EQ(traces[2], traces[0]);
}

// Runs a tool from PATH with `args`; true if it ends with status 0.
bool runTool(std::vector<std::string> args) { return testsupport::runProcess({.args = std::move(args)}) == 0; }

// A stripped copy of the entry-writing program: its trace is the same as the
// original's when the debug link finds the debug file, and the caller's
// position alone when there is none.
TEST(StackTrace, StrippedBinaryTracesFromItsDebugFileOrTheCallersPosition) {
  testsupport::ScratchDir scratch;
  const std::string program = scratch.path("emit_entry"), debug = scratch.path("emit_entry.debug");
  // The debug file must exist before the next step, since objcopy reads it to store its checksum
  // in the link.
  ASSERT_TRUE(runTool({"objcopy", "--only-keep-debug", EMIT_ENTRY, debug}));
  // The link holds the debug file's name without its directory, so the file lies beside the
  // stripped program, where a reader looks for it.
  ASSERT_TRUE(runTool({"objcopy", "--strip-all", "--add-gnu-debuglink=" + debug, EMIT_ENTRY, program}));
  auto entryOf = [](const std::string& path) { return Json::parse(runEmitEntry("release", path).second); };

  const Json original = entryOf(EMIT_ENTRY);
  EXPECT_EQ(entryOf(program)["stacktrace"], original["stacktrace"]);
  // The program itself stays unchanged and its link now leads nowhere, so any difference in the
  // next trace comes from the debug file alone. The comparison above has to run before this.
  std::filesystem::remove(debug);
  const Json stripped = entryOf(program);
  const auto frames = framesOf(stripped["stacktrace"]);
  ASSERT_EQ(frames.size(), 1u) << stripped["stacktrace"];
  EXPECT_THAT(frames[0].first, HasSubstr("connectToX11"));
  // The "caller" field holds a shortened path with the line, so it is matched as the end of the
  // frame's full path.
  EXPECT_THAT(frames[0].second, ::testing::EndsWith(stripped["caller"].get<std::string>()));
  EXPECT_EQ(frames[0].second, framesOf(original["stacktrace"])[0].second);
}

}  // namespace
}  // namespace orv::log
