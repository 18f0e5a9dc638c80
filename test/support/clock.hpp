#pragma once
// Clocks that tests drive: one that moves only when told to or when slept
// on, and one that lets a loop tick a given number of times and then holds
// it until it is stopped.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "pkg/platform/ticker.hpp"

namespace orv::testsupport {

// Used by one thread.
class ManualClock final : public platform::Clock {
 public:
  TimePoint now() override { return now_; }
  // Jumps to `t` at once, unless `stop` was requested; runs `onNextSleep`
  // first, once, when it is set.
  bool sleepUntil(TimePoint t, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (onNextSleep) std::exchange(onNextSleep, nullptr)();
    if (t > now_) now_ = t;
    return true;
  }
  void advance(platform::Duration d) { now_ += d; }
  platform::Duration since(TimePoint start) const { return now_ - start; }

  // What happens while the next sleep passes (another thread's doing, in
  // effect).
  std::function<void()> onNextSleep;

 private:
  TimePoint now_{};
};

// The first `ticks` sleeps end at once, at the time slept until; every later
// one waits for the stop and fails. A loop ticking on it runs that many
// ticks, then blocks until it is stopped. Thread-safe.
class BlockingClock final : public platform::Clock {
 public:
  explicit BlockingClock(int ticks = 0) : ticks_(ticks) {}

  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleepUntil(TimePoint t, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (ticks_ > 0) {
      --ticks_;
      if (t > now_) now_ = t;
      return !stop.stop_requested();
    }
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
    return false;
  }

  // Waits until a sleeper has used up the ticks and blocks; false if none
  // has within `timeout`.
  bool waitUntilBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [this] { return blocked_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  int ticks_;
  bool blocked_ = false;
  TimePoint now_{};
};

}  // namespace orv::testsupport
