#include "pkg/monitoring/processes/processes.hpp"

#include "pkg/log/logger.hpp"

namespace orv::processes {

monitorProcessesMetrics setup(metrics::Registry& registry) {
  return {.CefClients = metrics::MustRegisterGauge(registry, kProcessesGaugeName, kProcessesGaugeHelp)};
}

void countProcesses(const monitorProcessesMetrics& m, ProcReader& reader, int logFd) {
  auto processes = reader.List();
  if (!processes) {
    log::BareLine(logFd, "Failed to read process list");
    return;
  }
  m.CefClients->Set(static_cast<double>(countRunning(*processes, "cefclient")));
}

void watchProcesses(const monitorProcessesMetrics& m, platform::Ticker& timer, ProcReader& reader, std::stop_token stop,
                    int logFd) {
  while (timer.wait(stop)) countProcesses(m, reader, logFd);
}

std::jthread MonitorProcesses(platform::Duration pollInterval, metrics::Registry& registry,
                              const ProcessesOptions& options) {
  auto m = setup(registry);
  platform::Ticker timer(pollInterval, *options.clock);
  ProcReader reader(options.procRoot);
  return std::jthread([m, timer, reader = std::move(reader), logFd = options.logFd](std::stop_token stop) mutable {
    watchProcesses(m, timer, reader, stop, logFd);
  });
}

}  // namespace orv::processes
