#include "pkg/monitoring/processes/processes.hpp"

#include <thread>

#include "pkg/log/logger.hpp"

namespace orv::processes {

monitorProcessesMetrics setup(metrics::Registry& registry) {
  return {.CefClients = metrics::MustRegisterGauge(registry, "vaz_cefclient_processes",
                                                   "The number of cefclient processes running on this player")};
}

void countProcesses(const monitorProcessesMetrics& m, ProcReader& reader) {
  auto processes = reader.List();
  if (!processes) {
    log::BareLine("Failed to read process list");
    return;
  }
  m.CefClients->Set(static_cast<double>(countRunning(*processes, "cefclient")));
}

void watchProcesses(const monitorProcessesMetrics& m, platform::Ticker& timer, ProcReader& reader) {
  for (;;) {
    timer.wait();
    countProcesses(m, reader);
  }
}

void MonitorProcesses(platform::Duration pollInterval, metrics::Registry& registry, std::string procRoot) {
  auto m = setup(registry);
  platform::Ticker timer(pollInterval);
  std::thread([m, timer, reader = ProcReader(std::move(procRoot))]() mutable {
    watchProcesses(m, timer, reader);
  }).detach();
}

}  // namespace orv::processes
