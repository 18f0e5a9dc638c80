#include "pkg/platform/ticker.hpp"

#include <thread>

namespace orv::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(TimePoint t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

Clock& systemClock() {
  static SteadyClock clock;
  return clock;
}

Ticker::Ticker(Duration period, Clock& clock)
    : period_(period), clock_(clock), next_(clock.now() + period) {}

void Ticker::wait() {
  Clock::TimePoint now = clock_.now();
  if (now < next_) {
    clock_.sleepUntil(next_);
    now = next_;
  }
  // The tick that fell due is delivered; any later ones that also fell due
  // are dropped, and the next comes at the following point of the grid.
  const auto late = now - next_;
  next_ += period_ * (late / period_ + 1);
}

}  // namespace orv::platform
