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
          metrics::MustRegisterGauge(registry, kUnchangedName, kUnchangedHelp)};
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
  return true;
}

void DisplayWatch::tick(std::stop_token stop) {
  if (!connect()) return;
  if (!unwatchable_.empty()) {
    // Only to notice the server going away, so that its successor is
    // connected to.
    if (!client_.CurrentScreen(*conn_) && !conn_->usable()) dropConnection();
    return;
  }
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
}

bool DisplayWatch::dropConnection() {
  conn_->Close();
  conn_.reset();
  // What the next server shows is no continuation of this picture.
  picture_.reset();
  metrics_.ScreenUnchangedSeconds->Set(0);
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
