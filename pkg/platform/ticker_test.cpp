#include "pkg/platform/ticker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when told to, or when slept on.
class ManualClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  void sleepUntil(TimePoint t) override {
    if (t > now_) now_ = t;
  }
  void advance(Duration d) { now_ += d; }
  Duration since(TimePoint start) const { return now_ - start; }
  TimePoint now_{};
};

TEST(Ticker, FirstTickOnePeriodAfterCreation) {
  ManualClock clock;
  clock.advance(5s);
  const auto start = clock.now();
  Ticker ticker(10s, clock);
  ticker.wait();
  EXPECT_EQ(clock.since(start), 10s);
  ticker.wait();
  EXPECT_EQ(clock.since(start), 20s);
}

TEST(Ticker, LateReaderGetsOnePendingTickAndMissedTicksAreDropped) {
  ManualClock clock;
  const auto start = clock.now();
  Ticker ticker(10s, clock);
  clock.advance(35s);  // ticks at 10, 20, 30 fell due while nobody waited
  ticker.wait();       // the pending one, at once
  EXPECT_EQ(clock.since(start), 35s);
  ticker.wait();       // 20 and 30 were dropped; the next is at 40
  EXPECT_EQ(clock.since(start), 40s);
}

TEST(Ticker, OverrunningWorkIsFollowedByOneTickAtOnce) {
  ManualClock clock;
  const auto start = clock.now();
  Ticker ticker(10s, clock);
  ticker.wait();
  clock.advance(15s);  // work took longer than a period
  ticker.wait();
  EXPECT_EQ(clock.since(start), 25s);
  ticker.wait();
  EXPECT_EQ(clock.since(start), 30s);
}

}  // namespace
}  // namespace orv::platform
