#pragma once
// The player process monitor: counts the running processes named
// "cefclient" once per poll interval into "vaz_cefclient_processes".

#include <unistd.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/metrics/registry.hpp"
#include "pkg/monitoring/processes/proc.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/ticker.hpp"

namespace orv::processes {

inline constexpr const char* kProcessesGaugeName = "vaz_cefclient_processes";
inline constexpr const char* kProcessesGaugeHelp = "The number of cefclient processes running on this player";

struct monitorProcessesMetrics {
  std::shared_ptr<metrics::Gauge> CefClients;
};

// Registers the gauge; a registration failure ends the process (status 2).
monitorProcessesMetrics setup(metrics::Registry& registry);

// The monitor's ticks, and what lasts from one to the next: whether a
// shortage of the agent's own has been told. Not thread-safe: one per
// monitor.
class ProcessCounter {
 public:
  explicit ProcessCounter(std::string procRoot = kProcRoot, int logFd = STDERR_FILENO);

  // One tick: lists the processes and sets the gauge to the count. A failed
  // listing writes the bare line "Failed to read process list" to the log
  // and leaves the gauge; one that failed for a shortage of the agent's
  // own (descriptors, memory) says so instead, once while it lasts.
  void count(const monitorProcessesMetrics& m);

 private:
  ProcReader reader_;
  int logFd_;
  bool shortageTold_ = false;
};

// Counts at every tick of `timer` until `stop` is requested (a default
// token never is).
void watchProcesses(const monitorProcessesMetrics& m, platform::Ticker& timer, ProcessCounter& counter,
                    std::stop_token stop = {});

// What the monitor works with besides its interval and registry: the clock
// it ticks on (which must outlive the thread), the process table's root and
// where it writes its bare lines. Tests replace them.
struct ProcessesOptions {
  platform::Clock* clock = &platform::systemClock();
  std::string procRoot = kProcRoot;
  int logFd = STDERR_FILENO;
};

// Registers the gauge, then counts on a thread of its own every
// pollInterval. The thread runs until stopped through the handle; the agent
// detaches it.
[[nodiscard]] std::jthread MonitorProcesses(platform::Duration pollInterval, metrics::Registry& registry,
                                            const ProcessesOptions& options = {});

}  // namespace orv::processes
