#include "pkg/monitoring/displays/detect.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/clock.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/xvfb.hpp"

namespace orv::displays {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using platform::Result;
using testsupport::LogCapture;
using testsupport::ManualClock;

// ---------------------------------------------------------------------------
// isUniformColor

// The definition, one byte at a time: every pixel's first three bytes
// against the first pixel's.
bool uniformByBytes(const Bytes& b) {
  if (b.size() < 3) return false;
  for (size_t i = 4; i < b.size(); i += 4) {
    for (size_t k = 0; k < 3 && i + k < b.size(); ++k) {
      if (b[i + k] != b[k]) return false;
    }
  }
  return true;
}

Bytes pixels(size_t count, Bytes pixel) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

TEST(IsUniformColor, Table) {
  struct Case {
    const char* name;
    Bytes data;
    bool want;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"two bytes", {7, 7}, false},
      {"three bytes", {7, 8, 9}, true},
      {"one pixel", {7, 8, 9, 1}, true},
      {"fourth byte differs", {7, 8, 9, 0, 7, 8, 9, 255}, true},
      {"third byte differs", {7, 8, 9, 0, 7, 8, 8, 0}, false},
      {"black", pixels(1000, {0, 0, 0, 0}), true},
      {"white", pixels(1000, {255, 255, 255, 255}), true},
      {"last pixel differs", [] {
         auto b = pixels(1000, {1, 2, 3, 0});
         b[3997] = 0;
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUniformColor(c.data), c.want) << c.name;
}

// The word-wide scan against the byte-wise definition: a single changed
// byte at every position of buffers around the block sizes, including
// partial last pixels.
TEST(IsUniformColor, AgreesWithTheByteWiseDefinition) {
  for (size_t size : {0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 516, 1027, 2053}) {
    Bytes base(size);
    for (size_t i = 0; i < size; ++i) base[i] = static_cast<uint8_t>(i % 4 == 3 ? i : 0x40 + i % 4);
    ASSERT_EQ(isUniformColor(base), uniformByBytes(base)) << size;
    for (size_t at = 0; at < size; ++at) {
      Bytes changed = base;
      changed[at] ^= 0x80;
      ASSERT_EQ(isUniformColor(changed), uniformByBytes(changed)) << "size " << size << " at " << at;
    }
  }
}

// ---------------------------------------------------------------------------
// The monitor with a scripted client

class FakeConn final : public x11::Conn {
 public:
  explicit FakeConn(bool& closed) : closed_(closed) {}
  void Close() override { closed_ = true; }

 private:
  bool& closed_;
};

enum class Step { kNone, kConnect, kShm, kXinerama };

// A capture: bytes, or nullopt for a failure.
using Frame = std::optional<Bytes>;

class FakeClient final : public x11::XClient {
 public:
  explicit FakeClient(platform::Clock& clock, Step failAt = Step::kNone) : clock_(clock), failAt_(failAt) {}

  x11::ScreenRecord DefaultScreen(x11::Conn&) override { return {1, 2, 2}; }
  Result<x11::ImageData> GetImageData(x11::Conn&, int, int, int, int) override {
    captureTimes.push_back(clock_.now());
    if (frames.empty()) return std::unexpected(x11::Error("no frame scripted"));
    Frame f = std::move(frames.front());
    frames.pop_front();
    if (!f) return std::unexpected(x11::Error("scripted failure"));
    return testsupport::imageOf(*f);
  }
  Result<void> InitSHM(x11::Conn&) override { return step(Step::kShm); }
  Result<void> InitXinerama(x11::Conn&) override { return step(Step::kXinerama); }
  Result<std::unique_ptr<x11::Conn>> NewConn() override {
    if (auto r = step(Step::kConnect); !r) return std::unexpected(r.error());
    return std::make_unique<FakeConn>(closed);
  }
  Result<std::vector<x11::ScreenInfo>> QueryScreens(x11::Conn&) override { return {}; }

  std::deque<Frame> frames;
  std::vector<platform::Clock::TimePoint> captureTimes;
  bool closed = false;

 private:
  Result<void> step(Step s) const {
    if (s == failAt_) return std::unexpected(x11::Error("scripted failure"));
    return {};
  }
  platform::Clock& clock_;
  Step failAt_;
};

const Bytes kBlack = {0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kWhite = {255, 255, 255, 0, 255, 255, 255, 0};
const Bytes kRed = {0, 0, 255, 0, 0, 0, 255, 0};
const Bytes kContent = {0, 0, 255, 0, 255, 0, 0, 0};
const char* const kCaptureFailed = "Failed to capture image data from screen";

struct Cycle {
  Duration advance;  // from the end of the previous cycle to this one
  Frame first;
  Frame second;  // not taken when the first fails
  double wantGauge;
};

struct MonitorCase {
  const char* name;
  std::vector<Cycle> cycles;
};

// The first finding comes 2 s into a cycle that starts 10 s after the loop.
const MonitorCase kMonitorCases[] = {
    {"a screen that stays one colour counts every cycle",
     {{10s, kRed, kRed, 1}, {10s, kRed, kRed, 2}, {10s, kRed, kRed, 3}}},
    {"content keeps the count until more than an hour after the finding",
     {{10s, kRed, kRed, 1},
      {10s, kContent, kContent, 1},
      {3586s, kContent, kContent, 1},  // its end is exactly one hour after the finding
      {1ns, kContent, kContent, 0}}},
    {"a new finding after the reset counts from 1",
     {{10s, kRed, kRed, 1}, {2h, kContent, kRed, 0}, {10s, kWhite, kWhite, 1}}},
    {"two uniform captures of different colours count", {{10s, kBlack, kWhite, 1}}},
    {"only the first uniform is no finding", {{10s, kRed, kContent, 0}}},
    {"only the second uniform is no finding", {{10s, kContent, kRed, 0}}},
    {"a one-pixel capture is uniform", {{10s, Bytes{9, 9, 9, 9}, Bytes{9, 9, 9, 9}, 1}}},
    {"an empty capture is not", {{10s, Bytes{}, Bytes{}, 0}}},
    {"the fourth byte is no difference",
     {{10s, Bytes{5, 6, 7, 0, 5, 6, 7, 1}, Bytes{5, 6, 7, 200, 5, 6, 7, 3}, 1}}},
    {"a failed capture leaves the gauge, even past the hour",
     {{10s, kRed, kRed, 1},
      {10s, std::nullopt, kRed, 1},
      {10s, kContent, std::nullopt, 1},
      {2h, std::nullopt, kRed, 1},
      {10s, kContent, kContent, 0}}},
};

// A connected monitor on a scripted client and a manual clock.
struct Watched {
  ManualClock clock;
  FakeClient client{clock};
  FakeConn conn{client.closed};
  metrics::Registry registry;
  monitorDisplayMetrics metrics = setup(registry);
  LogCapture log;
  log::Logger logger = log.logger("monitoring/displays");
  DisplayWatch watch{metrics, client, conn, {.clock = &clock, .log = logger}};
};

TEST(DisplayWatch, CountsFindingsAndResetsAfterAnHour) {
  for (const auto& c : kMonitorCases) {
    SCOPED_TRACE(c.name);
    Watched w;
    auto& [clock, client, conn, registry, metrics, log, logger, watch] = w;
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      const Cycle& cycle = c.cycles[i];
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      client.frames = {cycle.first};
      if (cycle.first) client.frames.push_back(cycle.second);
      clock.advance(cycle.advance);
      const size_t failuresBefore = log.count(kCaptureFailed);
      watch.cycle();
      EXPECT_TRUE(client.frames.empty());
      const bool failed = !cycle.first || !cycle.second;
      EXPECT_EQ(log.count(kCaptureFailed) - failuresBefore, failed ? 1u : 0u) << log.text();
      EXPECT_EQ(metrics.DisplayStuckOnColour->Value(), cycle.wantGauge);
    }
    EXPECT_FALSE(client.closed);
  }
}

TEST(DisplayWatch, CapturesThePauseApart) {
  Watched w;
  w.client.frames = {kRed, kRed};
  w.watch.cycle();
  ASSERT_EQ(w.client.captureTimes.size(), 2u);
  EXPECT_EQ(w.client.captureTimes[1] - w.client.captureTimes[0], kPause);
}

TEST(WatchDisplays, SetUpFailureLogsOnceClosesAndEnds) {
  struct Case {
    Step failAt;
    const char* wantLog;
    bool wantClosed;
  };
  const Case cases[] = {
      {Step::kConnect, "Failed to connect to X11", false},
      {Step::kShm, "Failed to connect to SHM", true},
      {Step::kXinerama, "Failed to init Xinerama", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantLog);
    ManualClock clock;
    FakeClient client(clock, c.failAt);
    metrics::Registry registry;
    auto metrics = setup(registry);
    platform::Ticker timer(10s, clock);
    LogCapture log;
    const log::Logger logger = log.logger("monitoring/displays");
    watchDisplays(metrics, timer, client, {}, {.clock = &clock, .log = logger});  // returns
    EXPECT_EQ(log.count("Failed to"), 1u) << log.text();
    EXPECT_EQ(log.count(c.wantLog), 1u) << log.text();
    EXPECT_EQ(client.closed, c.wantClosed);
    EXPECT_TRUE(client.captureTimes.empty());
    EXPECT_EQ(clock.now(), platform::Clock::TimePoint{}) << "waited for a tick";
    EXPECT_EQ(metrics.DisplayStuckOnColour->Value(), 0);
  }
}

TEST(OpenDisplay, KeepsAWorkingConnectionOpen) {
  ManualClock clock;
  FakeClient client(clock);
  LogCapture log;
  auto conn = openDisplay(client, log.logger("monitoring/displays"));
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(client.closed);
  EXPECT_EQ(log.text(), "");
}

// A clock that ticks at once and then waits for the stop, so the loop is
// seen running and then ended.
class BlockingClock final : public platform::Clock {
 public:
  TimePoint now() override { return {}; }
  bool sleepUntil(TimePoint, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
};

TEST(MonitorDisplays, RegistersTheGaugeBeforeReturningAndStops) {
  BlockingClock clock;
  FakeClient client(clock);
  metrics::Registry registry;
  LogCapture log;
  const log::Logger logger = log.logger("monitoring/displays");
  std::jthread loop = MonitorDisplays(10s, registry, client, {.clock = &clock, .log = logger});
  const auto gathered = registry.Gather();
  ASSERT_EQ(gathered.families.size(), 1u);
  EXPECT_EQ(gathered.families[0], (metrics::MetricFamily{"vaz_stuck_on_colour",
                                                         "The number of times dmp is stuck on a colour", 0}));
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(client.captureTimes.empty());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace orv::displays
