/*
 * Calls the agent's functions directly and checks what they return, log and leave on disk. Each
 * test builds the registry, log capture or scratch directory it needs, so no state passes from one
 * to the next. The tests of run use only arguments that end it early, with status 2 for a bad
 * option or 0 for help.
 */
#include "cmd/orv-monitoring-agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"

namespace orv::agent {
namespace {

// The dash belongs to the prefix: "orv-" alone passes, while "orv" and "orvx-1" do not. "xorv-1"
// shows that the match is tied to the start.
TEST(IsPlayerHost, ExactCaseSensitivePrefix) {
  const struct {
    const char* host;
    bool player;
  } cases[] = {
      {"orv-7", true},  {"orv-", true},   {"orv-player-12.example", true},
      {"ORV-7", false}, {"Orv-7", false}, {"orvx-1", false},
      {"orv", false},   {"", false},      {"xorv-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlayerHost(c.host), c.player) << c.host;
}

// Linux keeps one entry in this directory for each live thread of the process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(StartMonitoring, UnreadableHostNameStartsNothing) {
  metrics::Registry registry;
  // Compared as a difference, since the test process may already run threads of its own.
  const size_t threadsBefore = threadCount();
  // The host name source is passed in, so the failure can be forced on any machine. Its own text,
  // "EPERM", does not appear in the error expected below.
  auto r = startMonitoring(registry, std::chrono::seconds(1),
                           []() -> platform::Result<std::string> { return std::unexpected(platform::Error("EPERM")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "can't get hostname, possible permissions error");
  // Every monitor runs on a thread of its own: none was started.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_TRUE(registry.Gather().families.empty());
}

TEST(WriteMetricsOnce, FailureLogsOneLineThroughTheStandardLogger) {
  metrics::Registry registry;
  // A missing directory makes the open fail even for root, which a permission bit would not.
  const std::string missing = "/nonexistent-orv-dir/orv.prom";
  testsupport::LogCapture log;
  writeMetricsOnce(missing, registry, log.stdLogger());
  writeMetricsOnce(missing, registry, log.stdLogger());
  const std::string out = log.text();
  // The pattern must match the whole text, so {2} means exactly one line per call. The digits
  // after "orv.prom" belong to the temporary file's name.
  EXPECT_THAT(
      out, ::testing::MatchesRegex("([0-9/]{10} [0-9:]{8} .*Error writing metrics to file: open /nonexistent-orv-dir/"
                                   "orv\\.prom[0-9]+: no such file or directory\n){2}"));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-orv-dir"));
}

TEST(RemoveStaleMetricsFiles, SaysOnceHowManyWent) {
  testsupport::ScratchDir scratch;
  testsupport::LogCapture log;
  // With nothing to remove, the log must stay empty.
  removeStaleMetricsFiles(scratch.path("orv.prom"), log.stdLogger());
  EXPECT_EQ(log.text(), "");
  for (const char* name : {"orv.prom1", "orv.prom2"}) testsupport::writeFile(scratch.path(name), "");
  removeStaleMetricsFiles(scratch.path("orv.prom"), log.stdLogger());
  EXPECT_THAT(log.text(),
              ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} .*Removed 2 temporary metrics files left behind "
                                      "by an earlier run\n"));
  // The count in the log is not enough: both files must really be gone.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// "0.0000000001s" is a tenth of a nanosecond, which truncates to 0 and so is refused as not
// positive rather than as a parse error. "-1.5h" is taken as the option's value despite its dash.
TEST(Run, BadOptionsExitTwoWithMessageAndUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"agent", "-foo"}, "flag provided but not defined: -foo\n"},
      {{"agent", "-poll_interval=abc"}, "invalid value \"abc\" for flag -poll_interval: parse error\n"},
      {{"agent", "-poll_interval=0"}, "invalid value \"0\" for flag -poll_interval: must be positive\n"},
      {{"agent", "-poll_interval=-5s"}, "invalid value \"-5s\" for flag -poll_interval: must be positive\n"},
      {{"agent", "--poll_interval", "-1.5h"}, "invalid value \"-1.5h\" for flag -poll_interval: must be positive\n"},
      {{"agent", "-poll_interval=0.0000000001s"},
       "invalid value \"0.0000000001s\" for flag -poll_interval: must be positive\n"},
      {{"agent", "-poll_interval"}, "flag needs an argument: -poll_interval\n"},
  };
  for (const auto& c : cases) {
    testsupport::MemFile err;
    EXPECT_EQ(run(c.args, err.fd()), 2);
    const std::string out = err.text();
    EXPECT_TRUE(out.starts_with(std::string(c.message) + "Usage of agent:\n")) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("-poll_interval duration"));
  }
}

TEST(Run, HelpExitsZeroWithUsage) {
  for (const char* help : {"-h", "-help", "--help"}) {
    testsupport::MemFile err;
    // The usage names the program by the first argument as given, path included.
    EXPECT_EQ(run({"/usr/bin/orv-monitoring-agent", help}, err.fd()), 0);
    EXPECT_TRUE(err.text().starts_with("Usage of /usr/bin/orv-monitoring-agent:\n"));
  }
}

}  // namespace
}  // namespace orv::agent
