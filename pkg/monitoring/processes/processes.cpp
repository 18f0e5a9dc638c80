/*
 * Counts the running "cefclient" processes at each tick and publishes the number as a gauge.
 * MonitorProcesses registers the gauge on the caller's thread, then starts a thread that waits for
 * ticks and calls count, which lists the table and sets the gauge only when the listing succeeds.
 */
#include "pkg/monitoring/processes/processes.hpp"

#include <utility>

#include "pkg/log/logger.hpp"

namespace orv::processes {

monitorProcessesMetrics setup(metrics::Registry& registry) {
  return {.CefClients = metrics::MustRegisterGauge(registry, kProcessesGaugeName, kProcessesGaugeHelp)};
}

ProcessCounter::ProcessCounter(std::string procRoot, int logFd) : reader_(std::move(procRoot)), logFd_(logFd) {}

void ProcessCounter::count(const monitorProcessesMetrics& m) {
  auto processes = reader_.List();
  // Must come before the general failure below, which would otherwise log a shortage at every
  // tick.
  if (!processes && platform::isResourceShortage(processes.error().code())) {
    if (!shortageTold_) {
      log::BareLine(logFd_,
                    "Process list not read, the agent itself is short of resources (the gauge keeps its value): ",
                    processes.error().text(), "");
    }
    shortageTold_ = true;
    return;
  }
  // Any other outcome, even an ordinary failure, ends the shortage, so the next one is told again.
  shortageTold_ = false;
  if (!processes) {
    log::BareLine(logFd_, "Failed to read process list");
    return;
  }
  m.CefClients->Set(static_cast<double>(countRunning(*processes, "cefclient")));
}

void watchProcesses(const monitorProcessesMetrics& m, platform::Ticker& timer, ProcessCounter& counter,
                    std::stop_token stop) {
  while (timer.wait(stop)) counter.count(m);
}

std::jthread MonitorProcesses(platform::Duration pollInterval, metrics::Registry& registry,
                              const ProcessesOptions& options) {
  auto m = setup(registry);
  platform::Ticker timer(pollInterval, *options.clock);
  // The thread owns copies of what it uses, so options may be a temporary; only the clock is still
  // shared.
  return std::jthread([m, timer, counter = ProcessCounter(options.procRoot, options.logFd)](
                          std::stop_token stop) mutable { watchProcesses(m, timer, counter, stop); });
}

}  // namespace orv::processes
