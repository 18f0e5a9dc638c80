#pragma once
// Periodic ticks at a fixed period. The first tick falls due one period after
// creation; at most one tick is ever pending, so ticks that fall due while
// one waits are dropped and a late reader gets one tick at once, then the
// next on the period's grid. A tick that would fall beyond the clock's last
// instant never comes.
//
// Owned and waited on by one thread; the clock may be shared.

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "pkg/platform/duration.hpp"

namespace orv::platform {

// A monotonic clock with a way to sleep, so tests can drive time by hand.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Sleeps until `t`; false, at once or as soon as it is asked, when `stop`
  // is requested. A default token is never requested.
  virtual bool sleepUntil(TimePoint t, std::stop_token stop) = 0;
  bool sleepFor(Duration d, std::stop_token stop = {});
};

// The process's steady clock.
Clock& systemClock();

// `t` + `d` for a non-negative `d`, or the clock's last instant where that
// would overflow.
Clock::TimePoint saturatingAdd(Clock::TimePoint t, Duration d);

class Ticker {
 public:
  // period must be positive.
  explicit Ticker(Duration period, Clock& clock = systemClock());

  // Blocks until the next tick: true, or false once `stop` is requested.
  bool wait(std::stop_token stop = {});

  Duration period() const { return period_; }

 private:
  Duration period_;
  Clock* clock_;
  Clock::TimePoint next_;
};

}  // namespace orv::platform
