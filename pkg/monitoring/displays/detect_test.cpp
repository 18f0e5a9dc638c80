/*
 * Drives the display monitor, mainly tick by tick on a clock moved by hand, and checks its gauges,
 * log lines and handling of connections. One part puts a scripted client behind DisplayWatch: a
 * test sets what the server does, which frames it gives or what it says of the screen, calls
 * tick() and compares, and the client reads those settings afresh at each call. The other part
 * runs the real X client against a scripted X server, so that shared-memory segments, captured
 * rectangles and reconnects show too. Clock and client are built before the watch that refers to
 * them, and expected times include the pause a judged tick adds to the clock.
 */
#include "pkg/monitoring/displays/detect.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/clock.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scripted_x.hpp"
#include "test/support/xvfb.hpp"

namespace orv::displays {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using platform::Result;
using testsupport::BlockingClock;
using testsupport::LogCapture;
using testsupport::ManualClock;
using testsupport::ScriptedXServer;

// ---------------------------------------------------------------------------
// The monitor with a scripted client

// The server behind the scripted client, as a tick finds it.
enum class Server {
  kUp,          // connects; captures give the scripted frames, else red
  kGone,        // connecting fails; a capture fails and breaks the connection
  kNoShm,       // connects, without MIT-SHM
  kNoXinerama,  // connects, without XINERAMA
  // Differs from kGone in that the connection is not marked broken: DisplayWatch then logs a
  // failed capture at each tick but keeps the connection, so no outage begins.
  kStopped,     // connecting and capturing time out; the connection stays usable
  // The captures are black, hence uniform, so a monitor that judged such a server by mistake would
  // show it as extra findings in the gauge.
  kRootless,    // connects, but its screen cannot be captured; captures are black
};

// A connection that reports its closing to the client that made it. The tests compare the client's
// opened and closes counters to find connections left open.
class FakeConn final : public x11::Conn {
 public:
  // Keeps a reference to the client's counter, not a copy, so the client must outlive the
  // connections it hands out.
  explicit FakeConn(int& closes) : closes_(closes) {}
  void Close() override {
    // The exchange makes a second Close() count nothing; otherwise closes could exceed opened and
    // hide a connection that was never closed.
    if (std::exchange(open_, false)) ++closes_;
  }
  // DisplayWatch asks this after a failure: false means drop the connection and connect again at
  // the next tick, true means keep it and try again.
  bool usable() const override { return open_ && !broken; }
  const std::string& display() const override { return display_; }

  // Set by FakeClient::reach() when a call finds the server gone, so the break shows at the first
  // request after it, not at the moment the test changes the server.
  bool broken = false;

 private:
  int& closes_;
  bool open_ = true;
  std::string display_ = ":7";
};

// A capture: bytes, or nullopt for a failure.
using Frame = std::optional<Bytes>;

// Frames are two pixels of four bytes each, matching the 2x1 screen the client reports. The bytes
// run blue, green, red and one that the judgement ignores.
const Bytes kBlack = {0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kWhite = {255, 255, 255, 0, 255, 255, 255, 0};
const Bytes kRed = {0, 0, 255, 0, 0, 0, 255, 0};
// Red beside blue: the two pixels differ in their first three bytes, so this frame is never
// uniform and stands for ordinary content.
const Bytes kContent = {0, 0, 255, 0, 255, 0, 0, 0};
const char* const kCaptureFailed = "Failed to capture image data from screen";

// An X client without a server: its public fields are the script and the record. Calls that need a
// live server go through reach() first, so one change of `server` makes them fail together, as a
// real break would.
class FakeClient final : public x11::XClient {
 public:
  explicit FakeClient(platform::Clock& clock) : clock_(clock) {}

  x11::ScreenRecord DefaultScreen(x11::Conn&) override { return {1, 2, 2}; }
  Result<x11::ScreenInfo> CurrentScreen(x11::Conn& conn) override {
    if (auto r = reach(conn); !r) return std::unexpected(r.error());
    // Origin 0,0 and size 2x1: two pixels at four bytes give the eight bytes of the standard
    // frames. The requested size is not checked, which lets cases use one-pixel or empty frames.
    return x11::ScreenInfo{0, 0, 2, 1};
  }
  // The frame stays where it is until the next capture, as a server's
  // does in the connection's segment.
  Result<x11::ImageView> CaptureScreen(x11::Conn& conn, int, int, int, int) override {
    // Noted before the server is reached, so an attempt that fails is recorded too, and an empty
    // list proves that no capture was even tried.
    captureTimes.push_back(clock_.now());
    if (auto r = reach(conn); !r) return std::unexpected(r.error());
    if (server == Server::kRootless) {
      held_ = kBlack;
    } else if (frames.empty()) {
      // With nothing scripted the screen is uniform red, so each judged tick is a finding. Tests
      // about connections rely on this to count judged ticks through the gauge.
      held_ = kRed;
    } else {
      Frame f = std::move(frames.front());
      // Removed before the failure check, so a scripted failure is used up as well and an empty
      // queue after a tick means each frame was asked for.
      frames.pop_front();
      if (!f) return std::unexpected(x11::Error("scripted failure"));
      // Overwrites the previous frame. A monitor that judged its first capture only after taking
      // the second would read the second frame twice, and the cases with two different frames
      // would fail.
      held_ = std::move(*f);
    }
    return x11::ImageView{held_, {}};
  }
  Result<x11::ImageData> GetImageData(x11::Conn& conn, int x, int y, int width, int height) override {
    auto view = CaptureScreen(conn, x, y, width, height);
    if (!view) return std::unexpected(view.error());
    return testsupport::imageOf(view->bytes);
  }
  Result<void> CanCapture(x11::Conn& conn) override {
    // Comes before the rootless answer because connect() treats the two failures differently: a
    // broken connection is dropped as an outage, while a usable one is kept and noted as
    // unwatchable.
    if (auto r = reach(conn); !r) return std::unexpected(r.error());
    if (server == Server::kRootless) return std::unexpected(x11::Error("scripted rootless"));
    return {};
  }
  Result<void> InitSHM(x11::Conn&) override { return failIf(server == Server::kNoShm); }
  Result<void> InitXinerama(x11::Conn&) override { return failIf(server == Server::kNoXinerama); }
  Result<std::unique_ptr<x11::Conn>> NewConn() override {
    // Fails before the counter moves, so `opened` counts connections really made. A server without
    // MIT-SHM or XINERAMA does count here, since openDisplay() gets a connection and must close it
    // again.
    if (auto r = failIf(server == Server::kGone || server == Server::kStopped); !r) return std::unexpected(r.error());
    ++opened;
    return std::make_unique<FakeConn>(closes);
  }
  Result<std::vector<x11::ScreenInfo>> QueryScreens(x11::Conn&) override { return {}; }
  Result<x11::ScreenState> QueryScreenState(x11::Conn& conn) override {
    if (auto r = reach(conn); !r) return std::unexpected(r.error());
    // A server that answers other requests but not this one: the captures are still judged, and
    // the tick ends with the "Cannot tell" line.
    if (!state) return std::unexpected(x11::Error("scripted failure"));
    return *state;
  }
  Result<x11::ServerInfo> DescribeServer(x11::Conn& conn) override {
    if (auto r = reach(conn); !r) return std::unexpected(r.error());
    // Must agree with kWatchingFake: name, release 1, a first screen of 2x1 at 0,0 and depth 24
    // are the parts of that line.
    return x11::ServerInfo{"Scripted", 1, {0, 0, 2, 1}, 24};
  }

  Server server = Server::kUp;
  // What the server says the viewers see; none: it cannot be asked.
  std::optional<x11::ScreenState> state = x11::ScreenState{};
  std::deque<Frame> frames;
  std::vector<platform::Clock::TimePoint> captureTimes;
  int opened = 0;
  int closes = 0;

 private:
  static Result<void> failIf(bool fail) {
    if (fail) return std::unexpected(x11::Error("scripted failure"));
    return {};
  }
  // Stands for a round trip to the server. The cast holds because NewConn() makes nothing but
  // FakeConn objects; a connection of another type must not be passed in.
  Result<void> reach(x11::Conn& conn) const {
    if (server == Server::kGone) static_cast<FakeConn&>(conn).broken = true;
    return failIf(server == Server::kGone || server == Server::kStopped);
  }
  platform::Clock& clock_;
  // Plays the part of the connection's shared segment: the view returned by CaptureScreen() refers
  // to these bytes, so they have to live in the client rather than in the call.
  Bytes held_;
};

// The wall clock of the last-check gauge, moving with `clock` from a fixed
// Unix time.
std::function<std::chrono::system_clock::time_point()> wallClockOf(ManualClock& clock) {
  // Holds the clock by reference, so each call gives the time of that moment and the clock must
  // outlive the function. Advancing the clock by 10 s moves the result by 10 s.
  return [&clock] { return std::chrono::system_clock::time_point(1'700'000'000s) + clock.since({}); };
}

// The same conversion as tick() applies to its wall clock, so the gauge can be compared for exact
// equality.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The monitor's entries in `log`, each as "LEVEL message".
std::vector<std::string> entries(const LogCapture& log) {
  // Takes the level from between the first tab and the tab before the logger's name, and the
  // message from after the last tab. For "T<tab>INFO<tab>monitoring/displays<tab>X" the tabs are
  // at 1 and 6, so four characters from position 2 give "INFO" and the result is "INFO X". A
  // message with a tab in it would lose its beginning.
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    const auto tab = line.find("\tmonitoring/displays\t");
    // Lines of other loggers, such as the client's "x11", are passed over, so expected lists hold
    // the monitor's own lines.
    if (tab == std::string::npos) continue;
    const auto levelAt = line.find('\t');
    out.push_back(line.substr(levelAt + 1, tab - levelAt - 1) + " " + line.substr(line.rfind('\t') + 1));
  }
  return out;
}

// One tick of a case: how far the clock moves before it, what its two captures give, and the
// finding count afterwards.
struct Cycle {
  Duration advance;  // from the end of the previous cycle to this one
  Frame first;
  Frame second;  // not taken when the first fails
  // The gauge after this tick. A failed capture makes tick() return before the hourly reset, so an
  // old count can stay past the hour until a cycle is judged again.
  double wantGauge;
};

// Cycles run in order on one monitor, so times add up. In the hour case the finding comes at 12 s,
// the second cycle ends at 24 s and the third at 24 + 3586 + 2 = 3612 s: exactly 3600 s later,
// which is not more than an hour, so the count stays. The next cycle is past it and resets.
struct MonitorCase {
  const char* name;
  std::vector<Cycle> cycles;
};

// What the monitor says of the scripted client's server at each connection.
const std::string kWatchingFake = "INFO Watching display :7: Scripted release 1; first screen 2x1+0+0, depth 24";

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
    {"the fourth byte is no difference", {{10s, Bytes{5, 6, 7, 0, 5, 6, 7, 1}, Bytes{5, 6, 7, 200, 5, 6, 7, 3}, 1}}},
    {"a failed capture leaves the gauge, even past the hour",
     {{10s, kRed, kRed, 1},
      {10s, std::nullopt, kRed, 1},
      {10s, kContent, std::nullopt, 1},
      {2h, std::nullopt, kRed, 1},
      {10s, kContent, kContent, 0}}},
};

// A monitor on a scripted client and a manual clock.
struct Watched {
  // The order of these members matters: the client and the watch refer to the clock, and the watch
  // reads it while being constructed. It also fixes the names in the structured binding that
  // unpacks this struct.
  ManualClock clock;
  FakeClient client{clock};
  metrics::Registry registry;
  monitorDisplayMetrics metrics = setup(registry);
  LogCapture log;
  log::Logger logger = log.logger("monitoring/displays");
  // The pause is left at its default of 2 s, so a tick that takes both captures moves the clock by
  // that much.
  DisplayWatch watch{metrics, client, {.clock = &clock, .log = logger, .wallClock = wallClockOf(clock)}};
};

// The last-check gauge moves with every judged cycle and with nothing else.
TEST(DisplayWatch, CountsFindingsAndResetsAfterAnHour) {
  for (const auto& c : kMonitorCases) {
    SCOPED_TRACE(c.name);
    Watched w;
    auto& [clock, client, registry, metrics, log, logger, watch] = w;
    double lastCheck = 0;
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      const Cycle& cycle = c.cycles[i];
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      client.frames = {cycle.first};
      // The second frame is queued only when the first succeeds, because a failed first capture
      // ends the tick. Queued regardless, it would be left over and fail the check that the queue
      // is empty.
      if (cycle.first) client.frames.push_back(cycle.second);
      clock.advance(cycle.advance);
      // The log grows over the whole case, so the cycle's own failures are the difference between
      // the counts before and after the tick.
      const size_t failuresBefore = log.count(kCaptureFailed);
      watch.tick();
      EXPECT_TRUE(client.frames.empty());
      const bool failed = !cycle.first || !cycle.second;
      EXPECT_EQ(log.count(kCaptureFailed) - failuresBefore, failed ? 1u : 0u) << log.text();
      EXPECT_EQ(metrics.DisplayStuckOnColour->Value(), cycle.wantGauge);
      // Read after the tick because the gauge is set after the pause. After a failed cycle the
      // expected value stays that of the last judged one.
      if (!failed) lastCheck = unixSeconds(wallClockOf(clock)());
      EXPECT_EQ(metrics.DisplayLastCheckTimestamp->Value(), lastCheck);
    }
    // The first tick connected, and failed captures on a usable connection neither closed it nor
    // opened another.
    EXPECT_EQ(client.opened, 1);
    EXPECT_EQ(client.closes, 0);
  }
}

TEST(DisplayWatch, CapturesThePauseApart) {
  Watched w;
  w.client.frames = {kRed, kRed};
  w.watch.tick();
  ASSERT_EQ(w.client.captureTimes.size(), 2u);
  // The watch connects inside this same tick, so the equality also shows that connecting adds no
  // time between the captures.
  EXPECT_EQ(w.client.captureTimes[1] - w.client.captureTimes[0], kPause);
}

// How long the picture has stayed the same, over cycles 10 s apart whose
// first capture comes 8 s after the previous cycle's second.
TEST(DisplayWatch, TimesThePictureUnchanged) {
  // Not uniform, like kContent, but with another first pixel: it changes the picture without
  // making a finding.
  const Bytes kOther = {0, 255, 0, 0, 255, 0, 0, 0};
  const struct {
    const char* name;
    std::vector<std::pair<Frame, Frame>> cycles;
    // The gauge after each cycle. Captures fall at 8 and 10 s, then 18 and 20 s, then 28 and 30 s.
    // A picture first seen at 8 s gives 20 - 8 = 12 and 30 - 8 = 22; one first seen in the second
    // capture at 10 s gives 10 and 20.
    std::vector<double> want;
  } cases[] = {
      {"a picture that changes every cycle", {{kContent, kContent}, {kOther, kOther}, {kContent, kContent}}, {0, 0, 0}},
      {"the same picture, from its first capture",
       {{kContent, kContent}, {kContent, kContent}, {kContent, kContent}},
       {0, 12, 22}},
      {"a change within a cycle counts from its second capture",
       {{kOther, kContent}, {kContent, kContent}, {kContent, kContent}},
       {0, 10, 20}},
      {"a change within a later cycle", {{kContent, kContent}, {kContent, kContent}, {kContent, kOther}}, {0, 12, 0}},
      {"a uniform screen too", {{kRed, kRed}, {kRed, kRed}}, {0, 12}},
      {"the fourth byte is no change",
       {{Bytes{5, 6, 7, 0, 1, 2, 3, 0}, Bytes{5, 6, 7, 9, 1, 2, 3, 0}},
        {Bytes{5, 6, 7, 200, 1, 2, 3, 0}, Bytes{5, 6, 7, 0, 1, 2, 3, 3}}},
       {0, 12}},
      {"a failed capture leaves the gauge and the picture",
       {{kContent, kContent},
        {kContent, kContent},
        {std::nullopt, kContent},
        {kContent, std::nullopt},
        {kContent, kContent},
        {kOther, kOther}},
       {0, 12, 12, 12, 40, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      const auto& [first, second] = c.cycles[i];
      w.client.frames = {first};
      if (first) w.client.frames.push_back(second);
      w.clock.advance(8s);
      w.watch.tick();
      // In the case with failures the third cycle fails at 28 s without a pause, and the fourth
      // captures at 36 s and fails at 38 s. The fifth ends at 48 s, and 48 - 8 = 40 shows that the
      // start of the picture survived both failures.
      EXPECT_EQ(w.metrics.ScreenUnchangedSeconds->Value(), c.want[i]);
    }
  }
}

// Connected again, the monitor starts from no picture: the screen it sees
// may be another server's.
TEST(DisplayWatch, ForgetsThePictureWithTheConnection) {
  Watched w;
  for (int i = 0; i < 2; ++i) {
    w.clock.advance(8s);
    w.watch.tick();
  }
  // Both cycles see the default red frame, first at 8 s and last at 20 s. The value must not be 0
  // here, or the reset checked below would prove nothing.
  ASSERT_EQ(w.metrics.ScreenUnchangedSeconds->Value(), 12);
  w.client.server = Server::kGone;
  w.clock.advance(8s);
  // The watch still holds its connection when this tick starts; asking for the screen fails, marks
  // it broken and so drops it, which sets the gauge to 0.
  w.watch.tick();
  EXPECT_EQ(w.metrics.ScreenUnchangedSeconds->Value(), 0) << "while there is no server";
  w.client.server = Server::kUp;
  w.clock.advance(8s);
  w.watch.tick();
  EXPECT_EQ(w.metrics.ScreenUnchangedSeconds->Value(), 0) << "the first cycle on the new connection";
  w.clock.advance(8s);
  w.watch.tick();
  // The new picture was first captured at 36 s and last at 48 s. Had the old one been remembered,
  // the result would count from 8 s and be 40.
  EXPECT_EQ(w.metrics.ScreenUnchangedSeconds->Value(), 12);
  EXPECT_EQ(w.client.opened, 2);
}

// A server that is not there, goes away or comes back: the monitor tries
// again at every tick, logs the first failure of an outage and the return,
// and keeps its count across connections.
TEST(DisplayWatch, WaitsForItsServerAndConnectsAgainAfterABreak) {
  // The server's state before the first connect(), then its state at each tick, and the whole log
  // that must result.
  struct Case {
    const char* name;
    Server atStart;
    std::vector<Server> ticks;
    std::vector<std::string> wantLog;
  };
  // Logged by the connection that ends an outage, ahead of the line that names the server. A first
  // connection without an earlier failure gives the naming line alone.
  const std::string kBack = "INFO Watching display :7 again";
  const std::string kFailed = std::string("ERROR ") + kCaptureFailed;
  // Expected once even when such a server goes and another comes with the same reason: dropping
  // the connection leaves the remembered line in place, and connect() logs only a different one.
  const std::string kCannot = "ERROR Cannot watch display :7: scripted rootless";
  const std::string kWatching = kWatchingFake;
  const Case cases[] = {
      {"no server ever",
       Server::kGone,
       {Server::kGone, Server::kGone, Server::kGone},
       {"ERROR Failed to connect to X11"}},
      {"a server that comes after the agent",
       Server::kGone,
       {Server::kGone, Server::kUp, Server::kUp},
       {"ERROR Failed to connect to X11", kBack, kWatching}},
      {"a stopped server at start",
       Server::kStopped,
       {Server::kStopped, Server::kUp},
       {"ERROR Failed to connect to X11", kBack, kWatching}},
      {"no MIT-SHM until the server is replaced",
       Server::kNoShm,
       {Server::kNoShm, Server::kUp},
       {"ERROR Failed to connect to SHM", kBack, kWatching}},
      {"no XINERAMA, then no server, then one",
       Server::kNoXinerama,
       {Server::kGone, Server::kUp},
       {"ERROR Failed to init Xinerama", kBack, kWatching}},
      {"a server killed while watched and started again",
       Server::kUp,
       {Server::kUp, Server::kGone, Server::kGone, Server::kGone, Server::kUp},
       {kWatching, kFailed, kBack, kWatching}},
      {"two outages",
       Server::kUp,
       {Server::kGone, Server::kUp, Server::kGone, Server::kGone, Server::kUp},
       {kWatching, kFailed, kBack, kWatching, kFailed, kBack, kWatching}},
      {"a stopped server is no outage",
       Server::kUp,
       {Server::kStopped, Server::kStopped, Server::kUp},
       {kWatching, kFailed, kFailed}},
      {"a server that cannot be watched, replaced by one that can",
       Server::kRootless,
       {Server::kRootless, Server::kRootless, Server::kGone, Server::kUp},
       {kCannot, kBack, kWatching}},
      {"one that cannot be watched after no server, twice",
       Server::kGone,
       {Server::kRootless, Server::kGone, Server::kRootless, Server::kGone, Server::kUp},
       {"ERROR Failed to connect to X11", kCannot, kBack, kWatching}},
      {"a watched server replaced by one that cannot be",
       Server::kUp,
       {Server::kUp, Server::kGone, Server::kRootless, Server::kRootless},
       {kWatching, kFailed, kCannot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    w.client.server = c.atStart;
    (void)w.watch.connect();
    for (Server s : c.ticks) {
      w.client.server = s;
      w.watch.tick();
    }
    EXPECT_EQ(entries(w.log), c.wantLog) << w.log.text();
    // Each kUp tick sees red twice, including the tick that has just reconnected, and no case
    // nears the hour that would reset the count. The gauge must therefore equal the number of such
    // ticks, across connections.
    const auto up = std::count(c.ticks.begin(), c.ticks.end(), Server::kUp);
    EXPECT_EQ(w.metrics.DisplayStuckOnColour->Value(), static_cast<double>(up)) << "every watched tick a finding";
    EXPECT_EQ(w.metrics.DisplayLastCheckTimestamp->Value() > 0, up > 0);
    const bool keptOpen = c.ticks.back() == Server::kUp || c.ticks.back() == Server::kRootless;
    // A server without MIT-SHM counts on both sides: tried twice and then replaced by a working
    // one, it gives three opened and two closed, with one left open.
    EXPECT_EQ(w.client.closes, w.client.opened - (keptOpen ? 1 : 0)) << "connections left open";
  }
}

// The counterpart to the failing steps, which close what they opened: on success the connection is
// handed over open, and closing it is up to the caller.
TEST(OpenDisplay, KeepsAWorkingConnectionOpen) {
  ManualClock clock;
  FakeClient client(clock);
  auto conn = openDisplay(client);
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*conn)->usable());
  EXPECT_EQ(client.closes, 0);
}

TEST(MonitorDisplays, RegistersTheGaugesBeforeReturningAndStops) {
  BlockingClock clock;
  FakeClient client(clock);
  metrics::Registry registry;
  LogCapture log;
  const log::Logger logger = log.logger("monitoring/displays");
  // Declared after the clock, client, registry and log, so that leaving the test early still stops
  // and joins the thread before the things it uses are destroyed.
  std::jthread loop = MonitorDisplays(10s, registry, client, {.clock = &clock, .log = logger});
  // Gathered while the loop may already be connecting. That is no race for the expected values,
  // since connecting to this client sets the two blanking gauges to 0 again.
  const auto gathered = registry.Gather();
  EXPECT_EQ(
      gathered.families,
      (std::vector<metrics::MetricFamily>{
          {"vaz_display_last_check_timestamp_seconds", "Unix time of the last cycle whose two captures were judged", 0},
          {"vaz_screen_blank_after_seconds", kBlankAfterHelp, 0},
          {"vaz_screen_blanked", kBlankedHelp, 0},
          {"vaz_screen_unchanged_seconds", "Seconds the screen has shown the same picture", 0},
          {"vaz_stuck_on_colour", "The number of times dmp is stuck on a colour", 0}}));
  loop.request_stop();
  // The join has to come before the checks below, because the loop's thread writes the capture
  // times and the log.
  loop.join();
  EXPECT_TRUE(client.captureTimes.empty());
  // The loop connects before it first looks at the stop request, so this line is there however
  // early the stop arrives.
  EXPECT_EQ(entries(log), std::vector<std::string>{kWatchingFake}) << log.text();
}

// ---------------------------------------------------------------------------
// The monitor with the real client and a scripted X server

// A monitor whose client connects to a scripted server on a display of its
// own, which fills every capture with one colour.
class OnScriptedServer : public ::testing::Test {
 protected:
  // A null server means no display could be set up. The assertion here keeps the test body from
  // running, so the bodies use server_ unchecked.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // One colour over the whole screen makes each judged tick a finding, so the stuck gauge counts
    // judged ticks here too.
    server_->fill(0x00204080);
  }

  // Comes first because later members take the display's name from it. They are initialised before
  // SetUp() can reject a null server, hence their own null checks.
  std::unique_ptr<ScriptedXServer> server_ = ScriptedXServer::onFreeDisplay();
  LogCapture log_;
  x11::Client client_{{.display = server_ ? server_->display() : "",
                       .authorityFile = "/dev/null",
                       .log = log_.logger("x11"),
                       .noteFd = log_.fd()}};
  ManualClock clock_;
  metrics::Registry registry_;
  monitorDisplayMetrics metrics_ = setup(registry_);
  // No wall clock is given, so the last-check gauge follows the system's time, and tests can only
  // tell 0 from more than 0.
  DisplayWatch watch_{metrics_, client_, {.clock = &clock_, .log = log_.logger("monitoring/displays")}};
  const std::string back_ = "INFO Watching display " + (server_ ? server_->display() : "") + " again";
  // The line naming what a connection watches, the first screen as WxH+X+Y.
  std::string watching(const std::string& screen = "640x480+0+0") const {
    return "INFO Watching display " + server_->display() + ": (no vendor) release 0; first screen " + screen +
           ", depth 24";
  }
};

TEST_F(OnScriptedServer, WaitsWhileTheServerRefuses) {
  server_->answer(ScriptedXServer::Answer::kRefuse);
  // This first failure is the one that is logged; the three ticks after it try again silently.
  EXPECT_FALSE(watch_.connect());
  for (int i = 0; i < 3; ++i) watch_.tick();
  EXPECT_EQ(metrics_.DisplayLastCheckTimestamp->Value(), 0);
  server_->answer(ScriptedXServer::Answer::kServe);
  // One tick both connects and judges, so the finding count is already 1 after it.
  watch_.tick();
  EXPECT_EQ(entries(log_), (std::vector<std::string>{"ERROR Failed to connect to X11", back_, watching()}))
      << log_.text();
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 1);
  EXPECT_GT(metrics_.DisplayLastCheckTimestamp->Value(), 0);
  EXPECT_EQ(server_->served(), 1);
}

TEST_F(OnScriptedServer, ConnectsAgainAfterTheServerDropsItAndKeepsTheCount) {
  ASSERT_TRUE(watch_.connect());
  watch_.tick();
  ASSERT_EQ(metrics_.DisplayStuckOnColour->Value(), 1);
  // The server cuts the connection from its side. The monitor learns of it from its next request,
  // which is why one tick is lost before the reconnect.
  server_->dropConnection();
  watch_.tick();  // the break: the capture fails and the connection goes
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 1);
  watch_.tick();  // connected again, and a finding
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 2);
  EXPECT_EQ(entries(log_),
            (std::vector<std::string>{watching(), std::string("ERROR ") + kCaptureFailed, back_, watching()}))
      << log_.text();
  EXPECT_EQ(server_->served(), 2);
  EXPECT_EQ(testsupport::ownSegments().size(), 1u) << "the new connection's alone";
}

// The screen's size is asked each tick: a change between ticks goes
// unnoticed, one during a tick's pause costs that tick's second capture.
TEST_F(OnScriptedServer, CapturesTheScreensSizeOfTheMoment) {
  using testsupport::Rect;
  // The connection's segment, made again for each new size.
  auto segmentSizes = [] {
    // Compared as a whole list, so a segment left over from an earlier size would show as a second
    // element.
    std::vector<size_t> sizes;
    for (const auto& s : testsupport::ownSegments()) sizes.push_back(s.size);
    return sizes;
  };
  ASSERT_TRUE(watch_.connect());
  watch_.tick();
  // Four bytes a pixel: 640 x 480 x 4 = 1,228,800 bytes, and after the first resize 320 x 240 x 4
  // = 307,200.
  EXPECT_EQ(segmentSizes(), std::vector<size_t>{640 * 480 * 4});
  server_->resize(320, 240);
  watch_.tick();
  EXPECT_EQ(segmentSizes(), std::vector<size_t>{320 * 240 * 4});
  EXPECT_EQ(entries(log_), std::vector<std::string>{watching()}) << log_.text();
  // Runs inside the pause, after the tick has asked for the size and taken its first capture. The
  // second capture still asks for 320x240, which no longer fits the 160x120 screen, and fails.
  clock_.onNextSleep = [&] { server_->resize(160, 120); };
  watch_.tick();
  EXPECT_EQ(entries(log_), (std::vector<std::string>{watching(), std::string("ERROR ") + kCaptureFailed}))
      << log_.text();
  watch_.tick();
  // Four ticks give seven rectangles: the capture that failed is not among them, so 320x240
  // appears three times, and the tick after it already uses the new size.
  EXPECT_EQ(server_->captures(), (std::vector<Rect>{{0, 0, 640, 480},
                                                    {0, 0, 640, 480},
                                                    {0, 0, 320, 240},
                                                    {0, 0, 320, 240},
                                                    {0, 0, 320, 240},
                                                    {0, 0, 160, 120},
                                                    {0, 0, 160, 120}}));
  // The first, second and fourth ticks were judged; the third lost its second capture and counts
  // nothing.
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 3);
  EXPECT_EQ(server_->served(), 1) << "connected again";
}

// Only the first XINERAMA screen is captured, wherever it lies on the root;
// with none listed, the whole root is.
TEST_F(OnScriptedServer, CapturesTheFirstScreensOwnRectangle) {
  using testsupport::Rect;
  const struct {
    const char* name;
    std::vector<Rect> heads;
    // As the server sees it, in root coordinates. DisplayWatch passes 0, 0 each time, so a head at
    // 320,0 shows that the client added the screen's origin.
    Rect want;
  } cases[] = {
      {"first head at the origin", {{0, 0, 640, 480}, {640, 0, 320, 240}}, {0, 0, 640, 480}},
      {"first head right of the second", {{320, 0, 640, 480}, {0, 0, 320, 240}}, {320, 0, 640, 480}},
      {"first head below", {{0, 240, 320, 240}, {0, 0, 960, 240}}, {0, 240, 320, 240}},
      {"no head listed", {}, {0, 0, 960, 480}},
  };
  server_->resize(960, 480);
  ASSERT_TRUE(watch_.connect());
  std::vector<Rect> want;
  for (const auto& c : cases) {
    // Changed on the open connection, without connecting again, so each case also shows that the
    // layout is read at every tick.
    server_->heads(c.heads);
    watch_.tick();
    // The server keeps its list of captures over the whole test, so the expectation grows by two
    // equal rectangles a case, up to eight.
    want.insert(want.end(), 2, c.want);
    EXPECT_EQ(server_->captures(), want) << c.name;
  }
  // The naming line is written at connect, before any heads were set, and so gives the whole root.
  // Later changes of layout log nothing.
  EXPECT_EQ(entries(log_), std::vector<std::string>{watching("960x480+0+0")}) << log_.text();
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 4);
}

// The sanitizers' allocators hold freed memory back, so memory is measured
// only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// What the process holds, as the system counts it.
struct Holdings {
  // Descriptors, threads and segments are counts and are compared exactly; the two memory figures
  // are bytes and are given some slack.
  size_t fds = 0, threads = 0, heapBytes = 0, residentBytes = 0, segments = 0;
};

// Names that begin with a dot are left out, which drops the "." and ".." entries. A directory that
// cannot be opened counts as empty.
size_t entriesOf(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

Holdings holdings() {
  Holdings h;
  h.fds = entriesOf("/proc/self/fd") - 1;  // less the listing's own
  h.threads = entriesOf("/proc/self/task");
  // Bytes the allocator has handed out and not got back, so memory it merely keeps for reuse does
  // not count as growth.
  h.heapBytes = ::mallinfo2().uordblks;
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  // The second number in statm is the resident size in pages, so it is multiplied by the page
  // size.
  h.residentBytes = resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  h.segments = testsupport::ownSegments().size();
  return h;
}

// Counts the attempts to connect, notes what the process holds at two of
// them, and stops the loop after the last.
class CountingClient final : public x11::XClient {
 public:
  // The stop source is a copy that shares its state with the test's, so a request made here
  // reaches the token given to the loop.
  CountingClient(x11::XClient& inner, int warmUp, int measured, std::stop_source stop)
      : inner_(inner), warmUp_(warmUp), last_(warmUp + measured), stop_(std::move(stop)) {}
  x11::ScreenRecord DefaultScreen(x11::Conn& c) override { return inner_.DefaultScreen(c); }
  Result<x11::ScreenInfo> CurrentScreen(x11::Conn& c) override { return inner_.CurrentScreen(c); }
  Result<x11::ImageView> CaptureScreen(x11::Conn& c, int x, int y, int w, int h) override {
    return inner_.CaptureScreen(c, x, y, w, h);
  }
  Result<x11::ImageData> GetImageData(x11::Conn& c, int x, int y, int w, int h) override {
    return inner_.GetImageData(c, x, y, w, h);
  }
  Result<void> CanCapture(x11::Conn& c) override { return inner_.CanCapture(c); }
  Result<void> InitSHM(x11::Conn& c) override { return inner_.InitSHM(c); }
  Result<void> InitXinerama(x11::Conn& c) override { return inner_.InitXinerama(c); }
  Result<std::vector<x11::ScreenInfo>> QueryScreens(x11::Conn& c) override { return inner_.QueryScreens(c); }
  Result<x11::ScreenState> QueryScreenState(x11::Conn& c) override { return inner_.QueryScreenState(c); }
  Result<x11::ServerInfo> DescribeServer(x11::Conn& c) override { return inner_.DescribeServer(c); }
  Result<std::unique_ptr<x11::Conn>> NewConn() override {
    // Measured before the attempt is passed on, so no half-made connection is included. The
    // warm-up lets one-time allocations happen before this baseline.
    if (attempts == warmUp_) before = holdings();
    if (attempts == last_) {
      after = holdings();
      // The attempt under way still runs to its end; the loop sees the request at its next timer
      // wait and returns.
      stop_.request_stop();
    }
    ++attempts;
    return inner_.NewConn();
  }

  int attempts = 0;
  Holdings before, after;

 private:
  x11::XClient& inner_;
  int warmUp_, last_;
  std::stop_source stop_;
};

// A thousand failed attempts, at ticks that come at once, leave the
// process holding what it held, and the log one line.
TEST(WatchDisplays, FailedAttemptsHoldNothing) {
  auto hangingUp = ScriptedXServer::onFreeDisplay();
  ASSERT_NE(hangingUp, nullptr);
  hangingUp->answer(ScriptedXServer::Answer::kHangUp);
  // An X server for display N listens on the socket X<N> in this directory, so a number without
  // such a file is one where connecting fails.
  int unused = 5000;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), F_OK) == 0) ++unused;
  struct Case {
    const char* name;
    std::string display;
  };
  const Case cases[] = {{"no server", ":" + std::to_string(unused)}, {"a server that hangs up", hangingUp->display()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    x11::Client real(
        {.display = c.display, .authorityFile = "/dev/null", .log = log.logger("x11"), .noteFd = log.fd()});
    std::stop_source stop;
    // Measures when 100 and again when 1100 attempts have been made, which puts exactly 1000
    // failed attempts between the two.
    CountingClient client(real, 100, 1000, stop);
    ManualClock clock;
    platform::Ticker timer(10s, clock);
    metrics::Registry registry;
    auto metrics = setup(registry);
    // Runs on the test's own thread and returns only because the client requests the stop. The
    // manual clock makes the 10 s ticks come without real waiting.
    watchDisplays(metrics, timer, client, stop.get_token(),
                  {.clock = &clock, .log = log.logger("monitoring/displays")});
    // One attempt from the connect at the start and 1100 from ticks: the call that takes the
    // second measurement is itself still counted.
    ASSERT_EQ(client.attempts, 1101);
    const Holdings& b = client.before;
    const Holdings& a = client.after;
    std::printf("%s: fds %zu -> %zu, threads %zu -> %zu, heap %zu -> %zu B, resident %zu -> %zu KiB, segments %zu\n",
                c.name, b.fds, a.fds, b.threads, a.threads, b.heapBytes, a.heapBytes, b.residentBytes / 1024,
                a.residentBytes / 1024, a.segments);
    EXPECT_EQ(a.fds, b.fds);
    EXPECT_EQ(a.threads, b.threads);
    EXPECT_EQ(a.segments, 0u);
    if (kMemoryMeasured) {
      // The slack is less than a small leak would need: five bytes an attempt would add 5000 over
      // the thousand.
      EXPECT_LE(a.heapBytes, b.heapBytes + 4096) << "heap in use grew";
      EXPECT_LE(a.residentBytes, b.residentBytes + 256 * 1024) << "resident memory grew";
    }
    // The first failure sets the outage flag, which silences the other 1100.
    EXPECT_EQ(entries(log), std::vector<std::string>{"ERROR Failed to connect to X11"});
    EXPECT_EQ(log.count("\tx11\t"), 0u) << log.text();
    EXPECT_EQ(metrics.DisplayStuckOnColour->Value(), 0);
    EXPECT_EQ(metrics.DisplayLastCheckTimestamp->Value(), 0);
  }
}

// ---------------------------------------------------------------------------
// What the viewers see

// The server's word on the screen, tick by tick: each change is one line
// (dark with its cause, lit again), a timeout that will darken the screen
// is warned of at each connection and when it changes, a server that
// cannot be asked is said once for each reason; the captures are judged
// as before throughout (the scripted screen is one colour: a finding each
// judged tick).
TEST(DisplayWatch, SaysWhenTheViewersSeeNoPicture) {
  using x11::ScreenState;
  const std::string kSaver = "the screen saver is on (blanking)";
  const auto dark = [](const std::string& why) { return "ERROR The screen of display :7 is dark: " + why; };
  const std::string kLit = "INFO The screen of display :7 is lit again";
  const auto willBlank = [](int seconds, const std::string& by) {
    return "WARN The screen of display :7 will go dark after " + std::to_string(seconds) + " s without input (" + by +
           "), and a player gets none: turn that off in the player's session (xset s off -dpms) or in the X server's "
           "configuration";
  };
  const std::string kBlind =
      "WARN Display :7 offers none of MIT-SCREEN-SAVER, DPMS and RandR 1.3: whether its screen is dark cannot be told";
  const std::string kCannotTell = "ERROR Cannot tell whether the screen of display :7 is dark: scripted failure";
  // Builds an answer from the cause of darkness (empty while lit), the timeout with its source,
  // and whether the server can tell at all. The defaults describe a lit screen that will not
  // blank.
  const auto says = [](const std::string& by, uint32_t after = 0, const std::string& afterBy = "", bool known = true) {
    return std::optional<ScreenState>(ScreenState{by, after, afterBy, known});
  };
  // Steps share one monitor, so each depends on what earlier ones left: the cause last logged, the
  // timeout last read and the finding count, which runs on through the whole table.
  const struct Step {
    const char* name;
    Server server;
    std::optional<ScreenState> state;  // none: the server cannot be asked
    std::vector<std::string> wantLog;  // the lines of this step
    // After the server goes, both blanking gauges are 0, yet the cause last logged is kept. That
    // is why the step where it is back and still dark expects the gauge at 1 but no second dark
    // line, while the timeout is warned of afresh.
    double wantBlanked, wantAfter, wantStuck;
  } steps[] = {
      {"connected: lit, blanks after 600 s",
       Server::kUp,
       says("", 600, "the screen saver"),
       {kWatchingFake, willBlank(600, "the screen saver")},
       0,
       600,
       0},
      {"the same", Server::kUp, says("", 600, "the screen saver"), {}, 0, 600, 1},
      {"the screen saver comes on", Server::kUp, says(kSaver, 600, "the screen saver"), {dark(kSaver)}, 1, 600, 2},
      {"and stays", Server::kUp, says(kSaver, 600, "the screen saver"), {}, 1, 600, 3},
      {"DPMS powers the monitor down",
       Server::kUp,
       says("DPMS level Off", 600, "the screen saver"),
       {dark("DPMS level Off")},
       1,
       600,
       4},
      {"lit, a shorter timeout",
       Server::kUp,
       says("", 5, "the screen saver"),
       {kLit, willBlank(5, "the screen saver")},
       0,
       5,
       5},
      {"the timeout off", Server::kUp, says(""), {}, 0, 0, 6},
      {"the server cannot be asked", Server::kUp, std::nullopt, {kCannotTell}, 0, 0, 7},
      {"still not", Server::kUp, std::nullopt, {}, 0, 0, 8},
      {"the output off", Server::kUp, says("output DUMMY0 is off"), {dark("output DUMMY0 is off")}, 1, 0, 9},
      {"the server gone",
       Server::kGone,
       says("output DUMMY0 is off"),
       {std::string("ERROR ") + kCaptureFailed},
       0,
       0,
       9},
      {"back, still off",
       Server::kUp,
       says("output DUMMY0 is off", 600, "DPMS standby"),
       {"INFO Watching display :7 again", kWatchingFake, willBlank(600, "DPMS standby")},
       1,
       600,
       10},
      {"lit", Server::kUp, says("", 600, "DPMS standby"), {kLit}, 0, 600, 11},
      {"a server that cannot tell", Server::kUp, says("", 0, "", false), {kBlind}, 0, 0, 12},
      {"said once a connection", Server::kUp, says("", 0, "", false), {}, 0, 0, 13},
      {"stopped: the failed capture says it",
       Server::kStopped,
       std::nullopt,
       {std::string("ERROR ") + kCaptureFailed},
       0,
       0,
       13},
  };
  Watched w;
  size_t logged = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    w.client.server = step.server;
    w.client.state = step.state;
    if (&step == &steps[0]) {
      // The first step only connects, which shows that the screen's state is asked, logged and put
      // in the gauges before any tick. Nothing is captured, so its finding count is 0.
      ASSERT_TRUE(w.watch.connect());
    } else {
      w.watch.tick();
    }
    const auto all = entries(w.log);
    // Guards the iterator arithmetic below, which would run past the end if the log had shrunk.
    ASSERT_GE(all.size(), logged);
    // Compares just the lines added by this step, so a line repeated when nothing changed fails at
    // the step that caused it.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(logged), all.end()), step.wantLog);
    logged = all.size();
    EXPECT_EQ(w.metrics.ScreenBlanked->Value(), step.wantBlanked);
    EXPECT_EQ(w.metrics.ScreenBlankAfterSeconds->Value(), step.wantAfter);
    EXPECT_EQ(w.metrics.DisplayStuckOnColour->Value(), step.wantStuck);
  }
}

// The real client on a scripted server: the screen saver comes on and goes
// off under a uniform screen, which is counted all the while; a server
// that offers none of the extensions is said to be so once.
TEST_F(OnScriptedServer, TellsADarkScreenFromItsPicture) {
  server_->viewers({.saverState = 1, .saverTimeout = 600});
  ASSERT_TRUE(watch_.connect());
  // Checked before any tick: connecting alone has already set the gauge.
  EXPECT_EQ(metrics_.ScreenBlanked->Value(), 1);
  watch_.tick();
  // The saver goes off while the timeout stays at 600, so the next tick logs the lit line but no
  // second warning.
  server_->viewers({.saverTimeout = 600});
  watch_.tick();
  const std::string display = server_->display();
  EXPECT_EQ(entries(log_),
            (std::vector<std::string>{
                watching(), "ERROR The screen of display " + display + " is dark: the screen saver is on (blanking)",
                "WARN The screen of display " + display +
                    " will go dark after 600 s without input (the screen saver), and a player gets none: turn that "
                    "off in the player's session (xset s off -dpms) or in the X server's configuration",
                "INFO The screen of display " + display + " is lit again"}))
      << log_.text();
  EXPECT_EQ(metrics_.ScreenBlanked->Value(), 0);
  EXPECT_EQ(metrics_.ScreenBlankAfterSeconds->Value(), 600);
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 2);

  // Set before the connection is dropped, so that the next connection is made to a server already
  // without the extension.
  server_->viewers({.saver = false});
  server_->dropConnection();
  watch_.tick();  // the break
  watch_.tick();  // connected again
  watch_.tick();
  const auto all = entries(log_);
  ASSERT_GE(all.size(), 4u);
  // Skips the four lines checked above. The warning appears once although two ticks were judged on
  // the new connection.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
            (std::vector<std::string>{
                std::string("ERROR ") + kCaptureFailed, back_, watching(),
                "WARN Display " + display +
                    " offers none of MIT-SCREEN-SAVER, DPMS and RandR 1.3: whether its screen is dark cannot be told"}))
      << log_.text();
  EXPECT_EQ(metrics_.ScreenBlankAfterSeconds->Value(), 0);
  // Two findings from before the break and two after it; the tick that met the break adds none.
  EXPECT_EQ(metrics_.DisplayStuckOnColour->Value(), 4);
}

}  // namespace
}  // namespace orv::displays
