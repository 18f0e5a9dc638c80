// The agent's option parsing: any argument list gives exactly one of help,
// an error with the parser's message, or values that are the ones given,
// and the rest of the arguments untouched. What the arguments ask for is
// worked out here, apart from the parser, by the rules of Go's flag package.
//
// Input: the arguments, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "pkg/platform/flags.hpp"

namespace {

using namespace orv::platform;

constexpr std::string_view kDefaultFile = "/opt/node_exporter/textfile_collector/orv.prom";
constexpr Duration kDefaultInterval = std::chrono::seconds(30);

// What an argument list asks for: help, an error (its message, or for a
// value that does not parse its message's start and end), or option values
// and how many arguments the options take.
struct Expected {
  FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
  std::string message, messageEnd;
  std::optional<std::string> file, interval;  // the texts last given
  size_t consumed = 0;
};

// Options while an argument begins with "-" and has more after it; "--"
// ends them and is taken; -name=value, -name value, with one or two dashes;
// -h and -help (not defined here) ask for help.
Expected expectedOf(const std::vector<std::string>& args) {
  Expected e;
  auto fail = [&e](std::string message, std::string end = "") {
    e.outcome = FlagSet::Outcome::kError;
    e.message = std::move(message);
    e.messageEnd = std::move(end);
    return e;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "metrics_filename" && name != "poll_interval") {
      if (name == "h" || name == "help") {
        e.outcome = FlagSet::Outcome::kHelp;
        return e;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (name == "metrics_filename") {
      e.file = value;
    } else if (parseDuration(*value)) {
      e.interval = value;
    } else {
      return fail("invalid value ", " for flag -poll_interval: parse error");
    }
  }
  e.consumed = i;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }

  std::string metricsFilename(kDefaultFile);
  Duration pollInterval = kDefaultInterval;
  FlagSet flags("orv-monitoring-agent");
  flags.stringFlag("metrics_filename", &metricsFilename, "File to output metrics");
  flags.durationFlag("poll_interval", &pollInterval, "Polling interval for monitoring");
  const auto r = flags.parse(args);

  const Expected want = expectedOf(args);
  FUZZ_CHECK(r.outcome == want.outcome, "outcome %d, want %d", static_cast<int>(r.outcome),
             static_cast<int>(want.outcome));
  switch (r.outcome) {
    case FlagSet::Outcome::kHelp: FUZZ_CHECK(r.rest.empty() && r.message.empty()); break;
    case FlagSet::Outcome::kError:
      if (want.messageEnd.empty()) {
        FUZZ_CHECK(r.message == want.message, "[%s], want [%s]", r.message.c_str(), want.message.c_str());
      } else {
        FUZZ_CHECK(r.message.starts_with(want.message) && r.message.ends_with(want.messageEnd), "%s",
                   r.message.c_str());
      }
      FUZZ_CHECK(r.rest.empty());
      break;
    case FlagSet::Outcome::kOk: {
      FUZZ_CHECK(r.message.empty());
      FUZZ_CHECK(
          r.rest == std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(want.consumed), args.end()),
          "%zu arguments left, want %zu", r.rest.size(), args.size() - want.consumed);
      // Each option holds the value last given for it, or its default.
      FUZZ_CHECK(metricsFilename == want.file.value_or(std::string(kDefaultFile)), "[%s]", metricsFilename.c_str());
      FUZZ_CHECK(pollInterval == (want.interval ? *parseDuration(*want.interval) : kDefaultInterval));
      FUZZ_CHECK(flags.given("metrics_filename") == want.file && flags.given("poll_interval") == want.interval);
      break;
    }
  }
  FUZZ_CHECK(flags.usage().starts_with("Usage of orv-monitoring-agent:\n"));
  return 0;
}
