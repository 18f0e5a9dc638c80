#include "cmd/orv-monitoring-agent/agent.hpp"

#include <unistd.h>

#include <thread>

#include "pkg/log/logger.hpp"
#include "pkg/metrics/textfile.hpp"
#include "pkg/platform/flags.hpp"
#include "pkg/platform/hostname.hpp"

namespace orv::agent {
namespace {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs `fn` on a detached thread of its own; the thread lives as long as
// the process.
template <class Fn>
void startTask(Fn&& fn) {
  std::thread(std::forward<Fn>(fn)).detach();
}

}  // namespace

bool isPlayerHost(std::string_view hostname) { return hostname.starts_with("orv-"); }

platform::Result<void> startMonitoring(metrics::Registry& registry, Duration pollInterval) {
  auto host = platform::hostname();
  if (!host) return std::unexpected(platform::Error(kHostnameError));
  (void)registry;
  (void)pollInterval;
  if (isPlayerHost(*host)) {
    // The player process monitor starts here.
  }
  return {};
}

void writeMetricsOnce(const std::string& filename, const metrics::Gatherer& gatherer) {
  if (auto r = metrics::WriteToTextfile(filename, gatherer); !r) {
    log::Print("Error writing metrics to file: " + r.error().text());
  }
}

void writeMetrics(const std::string& filename, const metrics::Gatherer& gatherer, platform::Ticker& timer) {
  for (;;) {
    timer.wait();
    writeMetricsOnce(filename, gatherer);
  }
}

void startMetricsServer(const std::string& filename, metrics::Registry& registry, Duration pollInterval) {
  startTask([filename, &registry, pollInterval] {
    platform::Ticker timer(pollInterval);
    writeMetrics(filename, registry, timer);
  });
  for (;;) pause();
}

int run(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "orv-monitoring-agent" : args.front();
  std::string metricsFilename = kDefaultMetricsFilename;
  Duration pollInterval = std::chrono::seconds(30);

  platform::FlagSet flags(program);
  flags.stringFlag("metrics_filename", &metricsFilename, "File to output metrics");
  flags.durationFlag("poll_interval", &pollInterval, "Polling interval for monitoring");
  auto parsed = flags.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  switch (parsed.outcome) {
    case platform::FlagSet::Outcome::kHelp:
      writeStderr(flags.usage());
      return 0;
    case platform::FlagSet::Outcome::kError:
      writeStderr(parsed.message + "\n" + flags.usage());
      return 2;
    case platform::FlagSet::Outcome::kOk:
      break;
  }
  if (pollInterval <= Duration::zero()) {
    writeStderr("invalid value \"" + platform::formatDuration(pollInterval) +
                "\" for flag -poll_interval: must be positive\n" + flags.usage());
    return 2;
  }

  log::Std().setFlags(log::kDate | log::kTime | log::kShortFile);

  // Lives for the whole process and is never destroyed: monitor threads hold
  // references to it until the process ends.
  auto& registry = *new metrics::Registry;
  if (auto r = startMonitoring(registry, pollInterval); !r) {
    log::Print("Unable to start monitoring: " + r.error().text());
  }
  startMetricsServer(metricsFilename, registry, pollInterval);
}

}  // namespace orv::agent
