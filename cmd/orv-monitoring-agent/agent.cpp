#include "cmd/orv-monitoring-agent/agent.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "pkg/http/debug_vars.hpp"
#include "pkg/http/metrics_handler.hpp"
#include "pkg/http/server.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/metrics/textfile.hpp"
#include "pkg/monitoring/displays/detect.hpp"
#include "pkg/monitoring/processes/processes.hpp"
#include "pkg/monitoring/processes/ssh_tunnel.hpp"
#include "pkg/platform/fd.hpp"
#include "pkg/platform/flags.hpp"
#include "pkg/platform/nowait.hpp"
#include "pkg/platform/quote.hpp"

namespace orv::agent {
namespace {

// Messages that end the process, on standard error; one that cannot be
// written now is lost.
void writeError(int fd, std::string_view text) { (void)platform::writeNoWait(fd, text); }

// Runs `fn` on a detached thread of its own; the thread lives as long as
// the process.
template <class Fn>
void startTask(Fn&& fn) {
  std::thread(std::forward<Fn>(fn)).detach();
}

// Lifts the soft open-files limit to the hard one, so that thousands of
// connections fit; a failure leaves the limit as it was.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void prepareProcess() {
  // Without /dev/null there is nowhere safe to send anything; carry on.
  (void)platform::fillStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 128 KiB and more (the buffer of a large request header) are
  // mappings of their own, given back to the system when freed. Left to
  // itself, glibc raises this threshold to the largest block freed so far,
  // and after a burst of large headers their memory stays resident.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

bool isPlayerHost(std::string_view hostname) { return hostname.starts_with("orv-"); }

platform::Result<void> startMonitoring(metrics::Registry& registry, Duration pollInterval,
                                       HostnameReader readHostname) {
  auto host = readHostname();
  if (!host) return std::unexpected(platform::Error(kHostnameError));
  // Each start registers its gauge on a task of its own, then leaves its
  // loop running for the life of the process.
  if (isPlayerHost(*host)) {
    startTask([&registry, pollInterval] { processes::MonitorProcesses(pollInterval, registry).detach(); });
  }
  startTask([&registry, pollInterval] { processes::MonitorSSHTunnel(pollInterval, registry).detach(); });
  startTask([&registry] {
    x11::RemoveStaleSegments();
    static x11::Client client;
    displays::MonitorDisplays(std::chrono::seconds(10), registry, client).detach();
  });
  return {};
}

void writeMetricsOnce(const std::string& filename, const metrics::Gatherer& gatherer, log::StdLogger& log) {
  if (auto r = metrics::WriteToTextfile(filename, gatherer); !r) {
    log.print("Error writing metrics to file: " + r.error().text());
  }
}

void removeStaleMetricsFiles(const std::string& filename, log::StdLogger& log) {
  if (const size_t n = metrics::RemoveStaleTemporaryFiles(filename); n > 0) {
    log.print(fmt::format("Removed {} temporary metrics file{} left behind by an earlier run", n, n == 1 ? "" : "s"));
  }
}

void writeMetrics(const std::string& filename, const metrics::Gatherer& gatherer, platform::Ticker& timer,
                  std::stop_token stop, log::StdLogger& log) {
  while (timer.wait(stop)) writeMetricsOnce(filename, gatherer, log);
}

void startMetricsServer(const std::string& filename, metrics::Registry& registry, Duration pollInterval) {
  startTask([filename, &registry, pollInterval] {
    removeStaleMetricsFiles(filename);
    platform::Ticker timer(pollInterval);
    writeMetrics(filename, registry, timer);
  });
  http::Router& router = http::DefaultRouter();
  router.Handle("/metrics", http::ExpositionHandler(registry));
  const platform::Error failure = http::ListenAndServe(router);
  writeError(STDERR_FILENO, failure.text() + "\n");
  _exit(2);  // the file writer and the monitors are still running
}

int run(const std::vector<std::string>& args, int errFd) {
  http::HandleDebugVars(http::DefaultRouter(), args);
  raiseOpenFilesLimit();

  const std::string program = args.empty() ? "orv-monitoring-agent" : args.front();
  std::string metricsFilename = kDefaultMetricsFilename;
  Duration pollInterval = std::chrono::seconds(30);

  platform::FlagSet flags(program);
  flags.stringFlag("metrics_filename", &metricsFilename, "File to output metrics");
  flags.durationFlag("poll_interval", &pollInterval, "Polling interval for monitoring");
  auto parsed = flags.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  switch (parsed.outcome) {
    case platform::FlagSet::Outcome::kHelp: writeError(errFd, flags.usage()); return 0;
    case platform::FlagSet::Outcome::kError: writeError(errFd, parsed.message + "\n" + flags.usage()); return 2;
    case platform::FlagSet::Outcome::kOk: break;
  }
  if (pollInterval <= Duration::zero()) {
    // Only a given value can be out of range; it is quoted as it was given.
    const std::string given = flags.given("poll_interval").value_or(platform::formatDuration(pollInterval));
    writeError(errFd, "invalid value " + platform::quoteText(given) + " for flag -poll_interval: must be positive\n" +
                          flags.usage());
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
