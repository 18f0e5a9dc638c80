#include "pkg/monitoring/displays/detect.hpp"

#include <xxhash.h>
#if defined(__x86_64__)
// XXH3 at the widest vectors the processor has (AVX2, AVX-512), chosen at
// run time; the plain entry points use SSE2.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <array>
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
                   const WatchOptions& options) {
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
  bool uniform;
  uint64_t firstPicture;
  const auto firstAt = options_.clock->now();
  {
    auto first = client_.GetImageData(*conn_, 0, 0, screen->width, screen->height);
    if (!first) return captureFailed();
    // Judged now so its buffer is gone before the second capture.
    uniform = isUniformColor(*first);
    firstPicture = fingerprint(*first);
  }
  if (!options_.clock->sleepFor(options_.pause, stop)) return;
  const auto secondAt = options_.clock->now();
  auto second = client_.GetImageData(*conn_, 0, 0, screen->width, screen->height);
  if (!second) return captureFailed();
  if (uniform && isUniformColor(*second)) {
    lastFinding_ = options_.clock->now();
    ++count_;
  }
  if (options_.clock->now() - lastFinding_ > kResetWindow) count_ = 0;
  const uint64_t secondPicture = fingerprint(*second);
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

namespace {

// Sixteen bytes at a time as two words; the compiler keeps it in one
// vector register on targets that have them.
typedef uint64_t Vec __attribute__((vector_size(16)));

Vec load(const uint8_t* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `pixel`'s first `n` bytes repeated over 16 x P bytes, which hold a whole
// number of pixels.
template <size_t P>
std::array<Vec, P> repeated(const uint8_t* pixel, size_t n) {
  uint8_t bytes[16 * P];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = pixel[i % n];
  std::array<Vec, P> out;
  std::memcpy(out.data(), bytes, sizeof bytes);
  return out;
}

// Whether the `n` bytes at `p`, pixels of `format`, all have the colour
// of `ref`'s first pixel in the bits of `mask` (both repeated over P
// vectors). Blocks of about 1 KiB go through independent accumulators, so
// the loads never wait on one chain of ORs, and the mask applies once per
// block: large enough to keep the loop at memory speed, small enough to
// stop soon on a picture that differs early. A partial last pixel is
// compared as far as it goes.
template <size_t P>
bool sameColour(const uint8_t* p, size_t n, const std::array<Vec, P>& ref, const std::array<Vec, P>& mask,
                const x11::PixelFormat& format) {
  constexpr size_t kVec = sizeof(Vec);
  size_t i = 0;
  if constexpr (P == 1) {
    constexpr size_t kBlock = 1024;
    const Vec r = ref[0];
    for (; i + kBlock <= n; i += kBlock) {
      Vec a{}, b{}, c{}, d{};
      for (const uint8_t* q = p + i; q < p + i + kBlock; q += 4 * kVec) {
        a |= load(q) ^ r;
        b |= load(q + kVec) ^ r;
        c |= load(q + 2 * kVec) ^ r;
        d |= load(q + 3 * kVec) ^ r;
      }
      const Vec diff = (a | b | c | d) & mask[0];
      if ((diff[0] | diff[1]) != 0) return false;
    }
  } else {
    static_assert(P == 3);
    constexpr size_t kBlock = 1008;  // 21 periods of three vectors
    for (; i + kBlock <= n; i += kBlock) {
      Vec a{}, b{}, c{};
      for (const uint8_t* q = p + i; q < p + i + kBlock; q += 3 * kVec) {
        a |= load(q) ^ ref[0];
        b |= load(q + kVec) ^ ref[1];
        c |= load(q + 2 * kVec) ^ ref[2];
      }
      const Vec diff = (a & mask[0]) | (b & mask[1]) | (c & mask[2]);
      if ((diff[0] | diff[1]) != 0) return false;
    }
  }
  const size_t bpp = format.bytesPerPixel;
  const auto* first = reinterpret_cast<const uint8_t*>(ref.data());
  for (; i < n; ++i) {
    if (((p[i] ^ first[i % bpp]) & format.colourMask[i % bpp]) != 0) return false;
  }
  return true;
}

template <size_t P>
bool uniform(std::span<const uint8_t> data, const x11::PixelFormat& format) {
  // The first pixel, as far as the data holds it.
  uint8_t first[4] = {};
  std::memcpy(first, data.data(), std::min<size_t>(format.bytesPerPixel, data.size()));
  const auto ref = repeated<P>(first, format.bytesPerPixel);
  const auto mask = repeated<P>(format.colourMask.data(), format.bytesPerPixel);
  const size_t row = size_t{format.width} * format.bytesPerPixel;
  if (format.width == 0 || format.stride == row) {
    return sameColour<P>(data.data(), data.size(), ref, mask, format);
  }
  // Rows with padding between them: the padding holds no pixel.
  for (size_t at = 0; at < data.size(); at += format.stride) {
    if (!sameColour<P>(data.data() + at, std::min(row, data.size() - at), ref, mask, format)) return false;
  }
  return true;
}

// Rows are hashed in pieces of at most this many bytes, each piece's hash
// seeding the next's: whole 48-byte periods of the mask (48 holds whole
// pixels of every size), few enough that a masked copy is still in the
// first-level cache when XXH3 reads it.
constexpr size_t kPiece = 48 * 256;

// The `n` bytes at `in`, a piece of a row, with only the bits of `mask`
// (`mask`'s first byte going with the piece's first) into `out`. The mask
// is held in registers: stores through `out` could otherwise alias it.
void maskInto(uint8_t* __restrict out, const uint8_t* __restrict in, size_t n, const std::array<Vec, 3>& mask) {
  constexpr size_t kVec = sizeof(Vec);
  const Vec m0 = mask[0], m1 = mask[1], m2 = mask[2];
  size_t i = 0;
  for (; i + 3 * kVec <= n; i += 3 * kVec) {
    const Vec a = load(in + i) & m0, b = load(in + i + kVec) & m1, c = load(in + i + 2 * kVec) & m2;
    std::memcpy(out + i, &a, kVec);
    std::memcpy(out + i + kVec, &b, kVec);
    std::memcpy(out + i + 2 * kVec, &c, kVec);
  }
  const auto* m = reinterpret_cast<const uint8_t*>(mask.data());
  for (; i < n; ++i) out[i] = in[i] & m[i % (3 * kVec)];
}

}  // namespace

bool isUniformColor(std::span<const uint8_t> data, const x11::PixelFormat& format) {
  // A buffer shorter than the colour bytes of one pixel holds no colour.
  size_t colourBytes = 1;
  for (size_t i = 0; i < format.bytesPerPixel; ++i) {
    if (format.colourMask[i] != 0) colourBytes = i + 1;
  }
  if (data.size() < colourBytes) return false;
  switch (format.bytesPerPixel) {
    case 1:
    case 2:
    case 4: return uniform<1>(data, format);
    case 3: return uniform<3>(data, format);
    default: return false;
  }
}

bool isUniformColor(const x11::ImageData& image) { return isUniformColor(image.bytes(), image.format()); }

uint64_t fingerprint(std::span<const uint8_t> data, const x11::PixelFormat& format) {
  // A pixel size no server has: every byte is colour.
  const bool known = format.bytesPerPixel >= 1 && format.bytesPerPixel <= 4;
  const size_t bpp = known ? format.bytesPerPixel : 1;
  const std::array<uint8_t, 4> allColour = {0xff, 0xff, 0xff, 0xff};
  const auto& colourMask = known ? format.colourMask : allColour;
  const auto mask = repeated<3>(colourMask.data(), bpp);
  const bool everyBit = std::all_of(colourMask.begin(), colourMask.begin() + bpp, [](uint8_t m) { return m == 0xff; });
  const size_t row = format.width == 0 ? data.size() : size_t{format.width} * bpp;
  const size_t stride = std::max(format.width == 0 ? data.size() : format.stride, row);
  uint64_t hash = uint64_t{format.depth} << 40 | uint64_t{bpp} << 32 | format.width;
  alignas(16) uint8_t masked[kPiece];
  for (size_t at = 0; at < data.size(); at += stride) {
    const size_t n = std::min(row, data.size() - at);
    for (size_t off = 0; off < n; off += kPiece) {
      const size_t length = std::min(kPiece, n - off);
      const uint8_t* piece = data.data() + at + off;
      if (!everyBit) {
        maskInto(masked, piece, length, mask);
        piece = masked;
      }
      hash = XXH3_64bits_withSeed(piece, length, hash);
    }
  }
  return hash;
}

uint64_t fingerprint(const x11::ImageData& image) { return fingerprint(image.bytes(), image.format()); }

}  // namespace orv::displays
