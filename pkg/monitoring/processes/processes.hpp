#pragma once
// The player process monitor: counts the running processes named
// "cefclient" once per poll interval into "vaz_cefclient_processes".

#include <memory>
#include <string>

#include "pkg/metrics/registry.hpp"
#include "pkg/monitoring/processes/proc.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/ticker.hpp"

namespace orv::processes {

struct monitorProcessesMetrics {
  std::shared_ptr<metrics::Gauge> CefClients;
};

// Registers the gauge; a registration failure ends the process (status 2).
monitorProcessesMetrics setup(metrics::Registry& registry);

// One tick: lists the processes and sets the gauge to the count. A failed
// listing writes "Failed to read process list" and leaves the gauge.
void countProcesses(const monitorProcessesMetrics& m, ProcReader& reader);

// Counts at every tick of `timer`, for ever.
[[noreturn]] void watchProcesses(const monitorProcessesMetrics& m, platform::Ticker& timer, ProcReader& reader);

// Registers the gauge, then counts on a thread of its own every
// pollInterval, reading the process table under procRoot.
void MonitorProcesses(platform::Duration pollInterval, metrics::Registry& registry, std::string procRoot = kProcRoot);

}  // namespace orv::processes
