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
#include "pkg/platform/small_file.hpp"
#include "pkg/platform/ticker.hpp"

namespace orv::processes {

inline constexpr const char* kTunnelGaugeName = "vaz_ssh_tunnel_status";
inline constexpr const char* kTunnelGaugeHelp = "The status of the VAZ SSH tunnel";
inline constexpr const char* kTunnelPidFile = "/home/orv-admin/tunnel.pid";
// The longest pid-file line, its line feed included; a longer one ends the
// reading for the tick.
inline constexpr size_t kMaxPidLine = 64 * 1024;
// The most of the pid file a tick reads, and the most lines it looks up
// (each costs a lookup under /proc): a pid file holds one line, and a tick
// stays short whatever stands there.
inline constexpr size_t kMaxPidFileRead = 1024 * 1024;
inline constexpr size_t kMaxPidLines = 1000;
// How long a tick waits for the pid file to be read (a file on a mount
// that does not answer) before it counts the file as unreadable.
inline constexpr platform::Duration kPidFileReadBudget = std::chrono::seconds(5);
// How many failing lines of the pid file a tick logs; the rest are counted.
inline constexpr size_t kLoggedPidLineFailures = 3;

struct monitorSSHTunnelMetrics {
  std::shared_ptr<metrics::Gauge> TunnelStatus;
};

// Registers the gauge; a registration failure ends the process (status 2).
monitorSSHTunnelMetrics setupSSH(metrics::Registry& registry);

// A trimmed pid line: an optional sign and decimal digits within the range
// of a signed 64-bit integer.
std::optional<int64_t> parsePid(std::string_view text);

// What the monitor works with besides its interval and registry: the clock
// it ticks on (which must outlive the thread), the pid file, the process
// table's root, where it writes its bare lines, how long a tick waits for
// the pid file to be read and what reads it. Tests replace them.
struct TunnelOptions {
  platform::Clock* clock = &platform::systemClock();
  std::string pidFile = kTunnelPidFile;
  std::string procRoot = kProcRoot;
  int logFd = STDERR_FILENO;
  platform::Duration readBudget = kPidFileReadBudget;
  platform::FileReader::ReadFn readFile = platform::readSmallFile;
};

// The monitor's ticks, and what lasts from one to the next: a read of the
// pid file still under way, and whether a shortage of the agent's own has
// been told. Not thread-safe: one per monitor.
class TunnelChecker {
 public:
  explicit TunnelChecker(const TunnelOptions& options = {});

  // One tick: reads the pid file (at most its first kMaxPidFileRead bytes
  // and kMaxPidLines lines), each line deciding whether its process runs,
  // and sets the gauge to the last line's answer. Whatever stands in
  // the file's place, or a read that does not answer within the budget,
  // counts as a missing file: 0. A shortage of the agent's own (descriptors,
  // memory) keeps the gauge as it was. Bare lines to the log: the failures
  // of the first few lines and how many more failed, a line beside "Failed
  // to open SSH pidfile" that says why unless the file is simply missing,
  // and a shortage once while it lasts.
  void check(const monitorSSHTunnelMetrics& m);

 private:
  // Says once while it lasts that the agent itself is short of resources.
  void shortage(const platform::Error& cause);

  std::string pidFile_;
  ProcReader procs_;
  platform::FileReader files_;
  platform::Duration readBudget_;
  int logFd_;
  bool shortageTold_ = false;
};

// Checks at every tick of `timer` until `stop` is requested (a default
// token never is).
void watchSSHTunnel(const monitorSSHTunnelMetrics& m, platform::Ticker& timer, TunnelChecker& checker,
                    std::stop_token stop = {});

// Registers the gauge, then checks on a thread of its own every
// pollInterval. The thread runs until stopped through the handle; the agent
// detaches it.
[[nodiscard]] std::jthread MonitorSSHTunnel(platform::Duration pollInterval, metrics::Registry& registry,
                                            const TunnelOptions& options = {});

}  // namespace orv::processes
