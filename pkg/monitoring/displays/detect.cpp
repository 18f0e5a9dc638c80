#include "pkg/monitoring/displays/detect.hpp"

#include <cstring>

#include "pkg/log/logger.hpp"

namespace orv::displays {

const log::Logger& defaultLogger() { return log::PackageLogger("monitoring/displays"); }

// Made when the package is initialised, as the other named loggers are.
[[maybe_unused]] static const log::Logger& madeAtStart = defaultLogger();

std::jthread MonitorDisplays(Duration interval, metrics::Registry& registry, x11::XClient& client,
                             const WatchOptions& options) {
  auto metrics = setup(registry);
  platform::Ticker timer(interval, *options.clock);
  return std::jthread([metrics, timer, &client, options](std::stop_token stop) mutable {
    watchDisplays(metrics, timer, client, stop, options);
  });
}

monitorDisplayMetrics setup(metrics::Registry& registry) {
  return {metrics::MustRegisterGauge(registry, kGaugeName, kGaugeHelp),
          metrics::MustRegisterGauge(registry, kLastCheckName, kLastCheckHelp)};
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

void watchDisplays(monitorDisplayMetrics& metrics, platform::Ticker& timer, x11::XClient& client,
                   std::stop_token stop, const WatchOptions& options) {
  DisplayWatch watch(metrics, client, options);
  (void)watch.connect();
  while (timer.wait(stop)) watch.tick(stop);
}

DisplayWatch::DisplayWatch(monitorDisplayMetrics& metrics, x11::XClient& client, const WatchOptions& options)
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
  if (outage_) options_.log.Infof("Watching display {} again", conn_->display());
  outage_ = false;
  return true;
}

void DisplayWatch::tick(std::stop_token stop) {
  if (!connect()) return;
  // Asked each tick, so a screen that changed its size is captured whole.
  // Captures are relative to the first screen's origin.
  const auto screen = client_.CurrentScreen(*conn_);
  if (!screen) return captureFailed();
  bool uniform;
  {
    auto first = client_.GetImageData(*conn_, 0, 0, screen->width, screen->height);
    if (!first) return captureFailed();
    // Judged now so its buffer is gone before the second capture.
    uniform = isUniformColor(first->bytes());
  }
  if (!options_.clock->sleepFor(options_.pause, stop)) return;
  auto second = client_.GetImageData(*conn_, 0, 0, screen->width, screen->height);
  if (!second) return captureFailed();
  if (uniform && isUniformColor(second->bytes())) {
    lastFinding_ = options_.clock->now();
    ++count_;
  }
  if (options_.clock->now() - lastFinding_ > kResetWindow) count_ = 0;
  metrics_.DisplayStuckOnColour->Set(static_cast<double>(count_));
  metrics_.DisplayLastCheckTimestamp->Set(
      std::chrono::duration<double>(options_.wallClock().time_since_epoch()).count());
}

void DisplayWatch::captureFailed() {
  options_.log.Error("Failed to capture image data from screen");
  if (conn_->usable()) return;
  // The server went away: connecting again waits for the next tick, and
  // stays quiet until it succeeds.
  conn_->Close();
  conn_.reset();
  outage_ = true;
}

namespace {

// Two pixels side by side: 8 bytes, the colour's 3 bytes twice.
using Word = uint64_t;
constexpr uint8_t kLaneMask[8] = {0xff, 0xff, 0xff, 0, 0xff, 0xff, 0xff, 0};

// Sixteen bytes at a time as two words; the compiler keeps it in one
// vector register on targets that have them.
typedef Word Vec __attribute__((vector_size(16)));

Vec broadcast(const uint8_t (&eight)[8]) {
  Word w;
  std::memcpy(&w, eight, sizeof w);
  return Vec{w, w};
}

Vec load(const uint8_t* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes checked between two looks at the accumulated difference: large
// enough to keep the loop at memory speed, small enough to stop soon on a
// picture that differs early.
constexpr size_t kBlock = 1024;

}  // namespace

bool isUniformColor(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n < 3) return false;
  const uint8_t* p = data.data();
  const uint8_t pair[8] = {p[0], p[1], p[2], 0, p[0], p[1], p[2], 0};
  const Vec ref = broadcast(pair);
  const Vec mask = broadcast(kLaneMask);

  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    // Four independent accumulators keep the loads from waiting on one
    // chain of ORs; the padding bytes are masked off once per block.
    Vec a{}, b{}, c{}, d{};
    for (const uint8_t* q = p + i; q < p + i + kBlock; q += 4 * sizeof(Vec)) {
      a |= load(q) ^ ref;
      b |= load(q + sizeof(Vec)) ^ ref;
      c |= load(q + 2 * sizeof(Vec)) ^ ref;
      d |= load(q + 3 * sizeof(Vec)) ^ ref;
    }
    const Vec diff = (a | b | c | d) & mask;
    if ((diff[0] | diff[1]) != 0) return false;
  }
  // The tail, byte by byte; a partial last pixel is compared as far as it goes.
  for (; i < n; ++i) {
    if (i % 4 != 3 && p[i] != p[i % 4]) return false;
  }
  return true;
}

}  // namespace orv::displays
