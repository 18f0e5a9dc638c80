#pragma once
// The SSH tunnel monitor: once per poll interval, whether the process named
// by the tunnel's pid file is alive, into "vaz_ssh_tunnel_status" (1 or 0).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/metrics/registry.hpp"
#include "pkg/monitoring/processes/proc.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/ticker.hpp"

namespace orv::processes {

inline constexpr const char* kTunnelGaugeName = "vaz_ssh_tunnel_status";
inline constexpr const char* kTunnelGaugeHelp = "The status of the VAZ SSH tunnel";
inline constexpr const char* kTunnelPidFile = "/home/orv-admin/tunnel.pid";
// The longest pid-file line, its line feed included; a longer one ends the
// reading for the tick.
inline constexpr size_t kMaxPidLine = 64 * 1024;

struct monitorSSHTunnelMetrics {
  std::shared_ptr<metrics::Gauge> TunnelStatus;
};

// Registers the gauge; a registration failure ends the process (status 2).
monitorSSHTunnelMetrics setupSSH(metrics::Registry& registry);

// A trimmed pid line: an optional sign and decimal digits within the range
// of a signed 64-bit integer.
std::optional<int64_t> parsePid(std::string_view text);

// One tick: reads pidFile line by line, each line setting the gauge to
// whether its process runs, with a bare line to `logFd` for every failure.
void checkSSHTunnel(const monitorSSHTunnelMetrics& m, const std::string& pidFile, ProcReader& reader,
                    int logFd = STDERR_FILENO);

// Checks at every tick of `timer` until `stop` is requested (a default
// token never is).
void watchSSHTunnel(const monitorSSHTunnelMetrics& m, platform::Ticker& timer, const std::string& pidFile,
                    ProcReader& reader, std::stop_token stop = {}, int logFd = STDERR_FILENO);

// What the monitor works with besides its interval and registry: the clock
// it ticks on (which must outlive the thread), the pid file, the process
// table's root and where it writes its bare lines. Tests replace them.
struct TunnelOptions {
  platform::Clock* clock = &platform::systemClock();
  std::string pidFile = kTunnelPidFile;
  std::string procRoot = kProcRoot;
  int logFd = STDERR_FILENO;
};

// Registers the gauge, then checks on a thread of its own every
// pollInterval. The thread runs until stopped through the handle; the agent
// detaches it.
[[nodiscard]] std::jthread MonitorSSHTunnel(platform::Duration pollInterval, metrics::Registry& registry,
                                            const TunnelOptions& options = {});

}  // namespace orv::processes
