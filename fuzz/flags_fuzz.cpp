// The agent's option parsing: any argument list gives exactly one of help,
// an error with the parser's message, or values that are the ones given,
// and the rest of the arguments untouched.
//
// Input: the arguments, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "pkg/platform/flags.hpp"

namespace {

using namespace orv::platform;

constexpr std::string_view kDefaultFile = "/opt/node_exporter/textfile_collector/orv.prom";
constexpr Duration kDefaultInterval = std::chrono::seconds(30);

bool oneOfMessages(const std::string& m) {
  for (std::string_view prefix : {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
                                  "invalid value "}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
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

  switch (r.outcome) {
    case FlagSet::Outcome::kHelp:
      FUZZ_CHECK(r.rest.empty() && r.message.empty());
      break;
    case FlagSet::Outcome::kError:
      FUZZ_CHECK(oneOfMessages(r.message), "%s", r.message.c_str());
      FUZZ_CHECK(r.rest.empty());
      break;
    case FlagSet::Outcome::kOk: {
      FUZZ_CHECK(r.message.empty());
      // The rest is a tail of the arguments; what comes before it are options.
      FUZZ_CHECK(r.rest.size() <= args.size());
      const size_t consumed = args.size() - r.rest.size();
      for (size_t i = 0; i < r.rest.size(); ++i) FUZZ_CHECK(r.rest[i] == args[consumed + i]);
      if (!r.rest.empty()) {
        const std::string& first = r.rest.front();
        const bool endMarker = consumed > 0 && args[consumed - 1] == "--";
        FUZZ_CHECK(endMarker || first.size() < 2 || first[0] != '-', "[%s] left as an argument", first.c_str());
      }
      // Each option holds the value last given for it, or its default.
      if (auto given = flags.given("metrics_filename")) {
        FUZZ_CHECK(*given == metricsFilename);
      } else {
        FUZZ_CHECK(metricsFilename == kDefaultFile);
      }
      if (auto given = flags.given("poll_interval")) {
        const auto d = parseDuration(*given);
        FUZZ_CHECK(d && *d == pollInterval, "[%s]", given->c_str());
      } else {
        FUZZ_CHECK(pollInterval == kDefaultInterval);
      }
      break;
    }
  }
  FUZZ_CHECK(flags.usage().starts_with("Usage of orv-monitoring-agent:\n"));
  return 0;
}
