#pragma once
// The display stuck-on-colour monitor: each tick it captures the whole
// screen twice, a pause apart; both captures of one uniform colour are a
// finding. The count of findings is the gauge vaz_stuck_on_colour; an hour
// without a finding sets it back to 0.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>

#include "pkg/log/logger.hpp"
#include "pkg/metrics/registry.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/ticker.hpp"
#include "pkg/x11/x11shm.hpp"

namespace orv::displays {

using platform::Duration;

inline constexpr const char* kGaugeName = "vaz_stuck_on_colour";
inline constexpr const char* kGaugeHelp = "The number of times dmp is stuck on a colour";
inline constexpr Duration kPause = std::chrono::seconds(2);
inline constexpr Duration kResetWindow = std::chrono::hours(1);

struct monitorDisplayMetrics {
  std::shared_ptr<metrics::Gauge> DisplayStuckOnColour;
};

// The package's named logger "monitoring/displays", never destroyed.
const log::Logger& defaultLogger();

// What the loop works with besides its client: the clock it sleeps on
// (which must outlive the loop), the pause between a cycle's captures and
// where it logs. Tests replace them.
struct WatchOptions {
  platform::Clock* clock = &platform::systemClock();
  Duration pause = kPause;
  log::Logger log = defaultLogger();
};

// Registers the gauge and starts the loop on a thread of its own, ticking
// every `interval`. `client` must outlive the loop. The thread runs until
// stopped through the handle; the agent detaches it.
[[nodiscard]] std::jthread MonitorDisplays(Duration interval, metrics::Registry& registry, x11::XClient& client,
                                           const WatchOptions& options = {});

// Creates and registers the gauge; a failure ends the process (status 2).
monitorDisplayMetrics setup(metrics::Registry& registry);

// Connects, then runs one DisplayWatch cycle per tick until `stop` is
// requested (a default token never is). Returns early only when connecting
// fails, after logging why.
void watchDisplays(monitorDisplayMetrics& metrics, platform::Ticker& timer, x11::XClient& client,
                   std::stop_token stop = {}, const WatchOptions& options = {});

// The connection with MIT-SHM and XINERAMA set up, or null after one log
// line (and closing the connection when it was made).
std::unique_ptr<x11::Conn> openDisplay(x11::XClient& client, const log::Logger& log = defaultLogger());

// The loop's state once connected: the count and the time of the last
// finding. Used by one thread.
class DisplayWatch {
 public:
  DisplayWatch(monitorDisplayMetrics& metrics, x11::XClient& client, x11::Conn& conn,
               const WatchOptions& options = {});
  // One tick's work: two captures, the finding, the reset, the gauge. The
  // pause between the captures ends early, and the cycle with it, when
  // `stop` is requested.
  void cycle(std::stop_token stop = {});

 private:
  monitorDisplayMetrics& metrics_;
  x11::XClient& client_;
  x11::Conn& conn_;
  WatchOptions options_;
  int64_t count_ = 0;
  platform::Clock::TimePoint lastFinding_;
};

// True when every pixel (4 bytes, the fourth ignored) has the first
// pixel's colour; false for fewer than 3 bytes.
bool isUniformColor(std::span<const uint8_t> data);

}  // namespace orv::displays
