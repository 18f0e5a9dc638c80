#pragma once
// Periodic ticks at a fixed period. The first tick falls due one period after
// creation; at most one tick is ever pending, so ticks that fall due while
// one waits are dropped and a late reader gets one tick at once, then the
// next on the period's grid.
//
// Owned and waited on by one thread; the clock may be shared.

#include <chrono>
#include <cstdint>
#include <functional>

#include "pkg/platform/duration.hpp"

namespace orv::platform {

// A monotonic clock with a way to sleep, so tests can drive time by hand.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepUntil(TimePoint t) = 0;
  void sleepFor(Duration d) { sleepUntil(now() + d); }
};

// The process's steady clock.
Clock& systemClock();

class Ticker {
 public:
  // period must be positive.
  explicit Ticker(Duration period, Clock& clock = systemClock());

  // Blocks until the next tick.
  void wait();

  Duration period() const { return period_; }

 private:
  Duration period_;
  Clock& clock_;
  Clock::TimePoint next_;
};

}  // namespace orv::platform
