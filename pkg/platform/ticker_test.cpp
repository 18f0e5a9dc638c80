#include "pkg/platform/ticker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "test/support/clock.hpp"
#include "test/support/eventually.hpp"
#include "test/support/process.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualClock;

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
  ticker.wait();  // 20 and 30 were dropped; the next is at 40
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

// A period that reaches past the clock's last instant, after the machine
// has been up a while: the tick is due at that last instant, never at once.
TEST(Ticker, PeriodBeyondTheClocksEndNeverTicks) {
  for (Duration period : {Duration::max(), Duration::max() - 100h, Duration::max() / 2 + 1ns}) {
    ManualClock clock;
    clock.advance(Duration::max() / 2);  // uptime
    Ticker ticker(period, clock);
    ASSERT_TRUE(ticker.wait());
    EXPECT_EQ(clock.now(), Clock::TimePoint::max()) << period.count();
  }
  ManualClock clock;
  clock.advance(10s);
  Ticker ticker(Duration::max() / 2, clock);
  clock.advance(Duration::max() / 2);  // late by more than the grid has room for
  ASSERT_TRUE(ticker.wait());
  const auto first = clock.now();
  ASSERT_TRUE(ticker.wait());
  EXPECT_EQ(clock.now(), Clock::TimePoint::max()) << "the next tick after " << first.time_since_epoch().count();
}

TEST(Ticker, WaitEndsWhenStopIsRequested) {
  // On a manual clock: at once.
  ManualClock manual;
  Ticker onManual(10s, manual);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(onManual.wait(stopped.get_token()));
  EXPECT_EQ(manual.now(), Clock::TimePoint{});

  // On the system clock: a tick an hour away, and a stop that comes only
  // once the waiter is seen asleep in the wait, so the stop must wake it.
  // Should it not, the waiter is left asleep, holding what it uses.
  struct Waiter {
    Ticker hourly{1h};
    std::stop_source stop;
    std::atomic<pid_t> tid{0};
    std::promise<bool> ticked;
  };
  auto w = std::make_shared<Waiter>();
  auto ticked = w->ticked.get_future();
  std::thread([w] {
    w->tid = ::gettid();
    w->ticked.set_value(w->hourly.wait(w->stop.get_token()));
  }).detach();
  ASSERT_TRUE(testsupport::eventually([&] { return w->tid != 0 && testsupport::threadState(w->tid) == 'S'; }))
      << "the waiter was not seen asleep";
  w->stop.request_stop();
  ASSERT_EQ(ticked.wait_for(10s), std::future_status::ready) << "the stop did not wake the waiter";
  EXPECT_FALSE(ticked.get());

  // A default token is never requested: the tick comes.
  Ticker quick(1ms);
  EXPECT_TRUE(quick.wait());
}

}  // namespace
}  // namespace orv::platform
