#pragma once
// A clock that moves only when told to or when slept on.

#include "pkg/platform/ticker.hpp"

namespace orv::testsupport {

class ManualClock final : public platform::Clock {
 public:
  TimePoint now() override { return now_; }
  // Jumps to `t` at once, unless `stop` was requested.
  bool sleepUntil(TimePoint t, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (t > now_) now_ = t;
    return true;
  }
  void advance(platform::Duration d) { now_ += d; }
  platform::Duration since(TimePoint start) const { return now_ - start; }

  TimePoint now_{};
};

}  // namespace orv::testsupport
