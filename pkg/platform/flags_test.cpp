/*
 * Runs the parser over tables of argument lists and checks the outcome, the targets, the leftover
 * arguments and the exact message text. Each row gets a fresh FlagSet from parseArgs, so no row
 * sees values left by another. The usage text is compared as a whole on a set of its own.
 */
#include "pkg/platform/flags.hpp"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// The initial values double as the flags' defaults, so a row that gives no options expects
// "/default.prom" and 30s.
struct Parsed {
  FlagSet::ParseResult result;
  std::string file = "/default.prom";
  Duration poll = 30s;
};

Parsed parseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("agent");
  // The set holds pointers into p, so parsing has to finish before p is returned.
  flags.stringFlag("metrics_filename", &p.file, "File to output metrics");
  flags.durationFlag("poll_interval", &p.poll, "Polling interval for monitoring");
  p.result = flags.parse(args);
  return p;
}

// An empty value after '=' replaces the default, a separate value may itself look like an option,
// and a repeated option keeps the last value: 1s then 2s gives 2s. Options after the first plain
// argument stay unparsed in rest.
TEST(FlagSet, ParsesOptionForms) {
  const struct {
    std::vector<std::string> args;
    std::string file;
    Duration poll;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/default.prom", 30s, {}},
      {{"-poll_interval=5s"}, "/default.prom", 5s, {}},
      {{"--poll_interval=5s"}, "/default.prom", 5s, {}},
      {{"-poll_interval", "1m"}, "/default.prom", 1min, {}},
      {{"--metrics_filename", "/x", "-poll_interval=2s"}, "/x", 2s, {}},
      {{"-metrics_filename="}, "", 30s, {}},
      {{"-metrics_filename=a=b"}, "a=b", 30s, {}},
      {{"-metrics_filename", "-poll_interval=1s"}, "-poll_interval=1s", 30s, {}},
      {{"-poll_interval=1s", "extra", "-poll_interval=9s"}, "/default.prom", 1s, {"extra", "-poll_interval=9s"}},
      {{"-poll_interval=1s", "--", "-foo"}, "/default.prom", 1s, {"-foo"}},
      {{"-", "-foo"}, "/default.prom", 30s, {"-", "-foo"}},
      {{"-poll_interval=1s", "-poll_interval=2s"}, "/default.prom", 2s, {}},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << p.result.message;
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.poll, c.poll);
    EXPECT_EQ(p.result.rest, c.rest);
  }
}

// Messages show the name with one dash however it was typed, so "--foo=1" reports -foo. A bare 30
// without a unit and the huge 9999999999h both count as parse errors, not as clamped or guessed
// durations.
TEST(FlagSet, HelpAndErrors) {
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-poll_interval=1s", "-h"}, Outcome::kHelp, ""},
      {{"-foo"}, Outcome::kError, "flag provided but not defined: -foo"},
      {{"--foo=1"}, Outcome::kError, "flag provided but not defined: -foo"},
      {{"-poll_interval=abc"}, Outcome::kError, "invalid value \"abc\" for flag -poll_interval: parse error"},
      {{"-poll_interval", "30"}, Outcome::kError, "invalid value \"30\" for flag -poll_interval: parse error"},
      {{"-poll_interval=9999999999h"},
       Outcome::kError,
       "invalid value \"9999999999h\" for flag -poll_interval: parse error"},
      {{"-poll_interval"}, Outcome::kError, "flag needs an argument: -poll_interval"},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    // The first argument labels a failure, so each row in this table needs at least one.
    EXPECT_EQ(p.result.outcome, c.outcome) << c.args.front();
    EXPECT_EQ(p.result.message, c.message);
  }
}

TEST(FlagSet, UsageListsOptionsWithDefaults) {
  std::string file = "/opt/x.prom";
  Duration poll = 30s;
  FlagSet flags("/usr/bin/agent");
  flags.stringFlag("metrics_filename", &file, "File to output metrics");
  flags.durationFlag("poll_interval", &poll, "Polling interval for monitoring");
  // The string default appears in quotes because it went through quoteText; the duration default
  // is bare.
  EXPECT_EQ(flags.usage(),
            "Usage of /usr/bin/agent:\n"
            "  -metrics_filename string\n"
            "    \tFile to output metrics (default \"/opt/x.prom\")\n"
            "  -poll_interval duration\n"
            "    \tPolling interval for monitoring (default 30s)\n");
}

}  // namespace
}  // namespace orv::platform
