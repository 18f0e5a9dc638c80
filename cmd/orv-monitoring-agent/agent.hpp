#pragma once
// The agent's start-up and the metrics export's start.

#include <unistd.h>

#include <stop_token>
#include <string>
#include <vector>

#include "pkg/log/logger.hpp"
#include "pkg/metrics/registry.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/error.hpp"
#include "pkg/platform/hostname.hpp"
#include "pkg/platform/ticker.hpp"

namespace orv::agent {

using platform::Duration;

inline constexpr const char* kDefaultMetricsFilename = "/opt/node_exporter/textfile_collector/orv.prom";
inline constexpr const char* kHostnameError = "can't get hostname, possible permissions error";

// True when `hostname` marks a player host: it begins with "orv-".
bool isPlayerHost(std::string_view hostname);

// Starts the monitors for this host; fails only when the host name cannot
// be read, and then starts none.
using HostnameReader = platform::Result<std::string> (*)();
platform::Result<void> startMonitoring(metrics::Registry& registry, Duration pollInterval,
                                       HostnameReader readHostname = platform::hostname);

// Starts the metrics file writer, then serves HTTP on port 8080 on the
// calling thread. When the listener cannot be opened or accepting fails for
// good, writes the error on standard error and ends the process, status 2.
[[noreturn]] void startMetricsServer(const std::string& filename, metrics::Registry& registry, Duration pollInterval);

// One tick of the file writer: replace the file, log a failure through
// `log` (the process's standard logger in production).
void writeMetricsOnce(const std::string& filename, const metrics::Gatherer& gatherer, log::StdLogger& log = log::Std());

// Before the file writer's first tick: removes the temporary files that
// writes of `filename` by an earlier run, killed during one, left behind,
// and says how many through `log`.
void removeStaleMetricsFiles(const std::string& filename, log::StdLogger& log = log::Std());

// The file writer's loop: one tick's write per tick of `timer`, until `stop`
// is requested (a default token never is).
void writeMetrics(const std::string& filename, const metrics::Gatherer& gatherer, platform::Ticker& timer,
                  std::stop_token stop = {}, log::StdLogger& log = log::Std());

// Readies the process before anything opens a file: a closed standard
// descriptor is opened onto /dev/null, so no socket or file can take its
// number and receive log lines, and SIGPIPE is ignored, so a diagnostic
// written to a log pipe whose reader has gone is lost instead of ending
// the agent; large blocks of memory go back to the system when freed.
void prepareProcess();

// The whole program: parses `args` (program name first) and runs. The usage
// and option errors go to `errFd`.
int run(const std::vector<std::string>& args, int errFd = STDERR_FILENO);

}  // namespace orv::agent
