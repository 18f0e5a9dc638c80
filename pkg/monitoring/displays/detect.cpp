#include "pkg/monitoring/displays/detect.hpp"

#include "pkg/log/logger.hpp"
#include "pkg/monitoring/displays/picture.hpp"

namespace orv::displays {

const log::Logger& defaultLogger() { return log::PackageLogger("monitoring/displays"); }

// Made when the package is initialised, as the other named loggers are.
[[maybe_unused]] static const log::Logger& madeAtStart = defaultLogger();

std::jthread MonitorDisplays(Duration interval, metrics::Registry& registry, x11::XClient& client,
                             const DisplaysOptions& options) {
  auto metrics = setup(registry);
  platform::Ticker timer(interval, *options.clock);
  return std::jthread([metrics, timer, &client, options](std::stop_token stop) mutable {
    watchDisplays(metrics, timer, client, stop, options);
  });
}

monitorDisplayMetrics setup(metrics::Registry& registry) {
  return {metrics::MustRegisterGauge(registry, kGaugeName, kGaugeHelp),
          metrics::MustRegisterGauge(registry, kLastCheckName, kLastCheckHelp),
          metrics::MustRegisterGauge(registry, kUnchangedName, kUnchangedHelp),
          metrics::MustRegisterGauge(registry, kBlankedName, kBlankedHelp),
          metrics::MustRegisterGauge(registry, kBlankAfterName, kBlankAfterHelp)};
}

platform::Result<std::unique_ptr<x11::Conn>> openDisplay(x11::XClient& client) {
  auto conn = client.NewConn();
  if (!conn) return std::unexpected(platform::Error("Failed to connect to X11"));
  if (!client.InitSHM(**conn)) {
    (*conn)->Close();
    return std::unexpected(platform::Error("Failed to connect to SHM"));
  }
  if (!client.InitXinerama(**conn)) {
    (*conn)->Close();
    return std::unexpected(platform::Error("Failed to init Xinerama"));
  }
  return conn;
}

void watchDisplays(monitorDisplayMetrics& metrics, platform::Ticker& timer, x11::XClient& client, std::stop_token stop,
                   const DisplaysOptions& options) {
  DisplayWatch watch(metrics, client, options);
  (void)watch.connect();
  while (timer.wait(stop)) watch.tick(stop);
}

DisplayWatch::DisplayWatch(monitorDisplayMetrics& metrics, x11::XClient& client, const DisplaysOptions& options)
    : metrics_(metrics), client_(client), options_(options), lastFinding_(options.clock->now()) {}

bool DisplayWatch::connect() {
  if (conn_) return true;
  auto conn = openDisplay(client_);
  if (!conn) {
    if (!outage_) options_.log.Error(conn.error().text());
    outage_ = true;
    return false;
  }
  conn_ = std::move(*conn);
  // Whether the screen can be seen at all is the server's nature, asked
  // once a connection: a server that cannot be is kept (dropping it might
  // end a server that lives only while it has clients) and not judged.
  if (auto can = client_.CanCapture(*conn_); !can) {
    if (!conn_->usable()) {
      if (!outage_) options_.log.Error("Failed to connect to X11");
      return dropConnection();
    }
    const std::string line = "Cannot watch display " + conn_->display() + ": " + can.error().text();
    if (line != unwatchable_) options_.log.Error(line);
    unwatchable_ = line;
    outage_ = true;
    return true;
  }
  unwatchable_.clear();
  if (outage_) options_.log.Infof("Watching display {} again", conn_->display());
  outage_ = false;
  watching();
  return true;
}

void DisplayWatch::watching() {
  // DISPLAY may name another live server than the player's: each
  // connection says which one it watches.
  const auto info = client_.DescribeServer(*conn_);
  options_.log.Infof("Watching display {}: {}", conn_->display(), info ? x11::describe(*info) : info.error().text());
  blankAfter_ = 0;
  blindNoted_ = false;
  stateFailed_.clear();
  if (auto state = client_.QueryScreenState(*conn_)) noteState(*state);
}

void DisplayWatch::noteState(const x11::ScreenState& state) {
  const std::string& display = conn_->display();
  stateFailed_.clear();
  if (!state.blankingKnown && !blindNoted_) {
    options_.log.Warnf(
        "Display {} offers none of MIT-SCREEN-SAVER, DPMS and RandR 1.3: whether its screen is dark cannot be told",
        display);
  }
  blindNoted_ = !state.blankingKnown;
  if (state.blankedBy != dark_) {
    if (state.blankedBy.empty()) {
      options_.log.Infof("The screen of display {} is lit again", display);
    } else {
      options_.log.Errorf("The screen of display {} is dark: {}", display, state.blankedBy);
    }
    dark_ = state.blankedBy;
  }
  if (state.blankAfterSeconds != 0 && state.blankAfterSeconds != blankAfter_) {
    options_.log.Warnf(
        "The screen of display {} will go dark after {} s without input ({}), and a player gets none: turn that off "
        "in the player's session (xset s off -dpms) or in the X server's configuration",
        display, state.blankAfterSeconds, state.blankAfterBy);
  }
  blankAfter_ = state.blankAfterSeconds;
  metrics_.ScreenBlanked->Set(dark_.empty() ? 0.0 : 1.0);
  metrics_.ScreenBlankAfterSeconds->Set(blankAfter_);
}

void DisplayWatch::tick(std::stop_token stop) {
  if (!connect()) return;
  if (!unwatchable_.empty()) {
    // Only to notice the server going away, so that its successor is
    // connected to.
    if (!client_.CurrentScreen(*conn_) && !conn_->usable()) dropConnection();
    return;
  }
  const auto state = client_.QueryScreenState(*conn_);
  if (state) noteState(*state);
  // Asked each tick, so a screen that changed its size is captured whole.
  // Captures are relative to the first screen's origin.
  const auto screen = client_.CurrentScreen(*conn_);
  if (!screen) return captureFailed();
  // Each capture is judged where the server wrote it, before the next
  // capture writes over it.
  const auto firstAt = options_.clock->now();
  auto first = client_.CaptureScreen(*conn_, 0, 0, screen->width, screen->height);
  if (!first) return captureFailed();
  const Judgement firstJudged = judge(first->bytes, first->format);
  if (!options_.clock->sleepFor(options_.pause, stop)) return;
  const auto secondAt = options_.clock->now();
  auto second = client_.CaptureScreen(*conn_, 0, 0, screen->width, screen->height);
  if (!second) return captureFailed();
  const Judgement secondJudged = judge(second->bytes, second->format);
  if (firstJudged.uniform && secondJudged.uniform) {
    lastFinding_ = options_.clock->now();
    ++count_;
  }
  if (options_.clock->now() - lastFinding_ > kResetWindow) count_ = 0;
  const uint64_t firstPicture = firstJudged.fingerprint;
  const uint64_t secondPicture = secondJudged.fingerprint;
  const bool unchanged = picture_ == firstPicture && secondPicture == firstPicture;
  if (picture_ != firstPicture) pictureSince_ = firstAt;
  if (secondPicture != firstPicture) pictureSince_ = secondAt;
  picture_ = secondPicture;
  metrics_.DisplayStuckOnColour->Set(static_cast<double>(count_));
  metrics_.ScreenUnchangedSeconds->Set(unchanged ? std::chrono::duration<double>(secondAt - pictureSince_).count()
                                                 : 0.0);
  metrics_.DisplayLastCheckTimestamp->Set(
      std::chrono::duration<double>(options_.wallClock().time_since_epoch()).count());
  if (!state) {
    const std::string line =
        "Cannot tell whether the screen of display " + conn_->display() + " is dark: " + state.error().text();
    if (line != stateFailed_) options_.log.Error(line);
    stateFailed_ = line;
  }
}

bool DisplayWatch::dropConnection() {
  conn_->Close();
  conn_.reset();
  // What the next server shows is no continuation of this picture.
  picture_.reset();
  metrics_.ScreenUnchangedSeconds->Set(0);
  // Nor does anything of this server say what the next will do.
  metrics_.ScreenBlanked->Set(0);
  metrics_.ScreenBlankAfterSeconds->Set(0);
  outage_ = true;
  return false;
}

void DisplayWatch::captureFailed() {
  options_.log.Error("Failed to capture image data from screen");
  if (conn_->usable()) return;
  // The server went away: connecting again waits for the next tick, and
  // stays quiet until it succeeds.
  (void)dropConnection();
}

}  // namespace orv::displays
