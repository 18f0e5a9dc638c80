#include "pkg/platform/ticker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(TimePoint t, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(t);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

bool Clock::sleepFor(Duration d, std::stop_token stop) { return sleepUntil(saturatingAdd(now(), d), stop); }

Clock& systemClock() {
  static SteadyClock clock;
  return clock;
}

Clock::TimePoint saturatingAdd(Clock::TimePoint t, Duration d) {
  if (d > Clock::TimePoint::max() - t) return Clock::TimePoint::max();
  return t + d;
}

Ticker::Ticker(Duration period, Clock& clock)
    : period_(period), clock_(&clock), next_(saturatingAdd(clock.now(), period)) {}

bool Ticker::wait(std::stop_token stop) {
  Clock::TimePoint now = clock_->now();
  if (now < next_) {
    if (!clock_->sleepUntil(next_, stop)) return false;
    now = next_;
  }
  if (stop.stop_requested()) return false;
  // The tick that fell due is delivered; any later ones that also fell due
  // are dropped, and the next comes at the following point of the grid.
  const int64_t steps = (now - next_) / period_ + 1;
  if (steps > (Clock::TimePoint::max() - next_) / period_) {
    next_ = Clock::TimePoint::max();
  } else {
    next_ += period_ * steps;
  }
  return true;
}

}  // namespace orv::platform
