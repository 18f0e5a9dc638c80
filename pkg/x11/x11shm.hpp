#pragma once
// Screen capture over the X11 protocol: pixels travel through a System V
// shared-memory segment (MIT-SHM); XINERAMA gives the first screen's origin.
// No call waits for the X server longer than the client's bounds.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/logger.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/error.hpp"

namespace orv::x11 {

using platform::Duration;
using platform::Error;
using platform::Result;

// The SCREEN entry of the connection set-up, as far as captures need it.
struct ScreenRecord {
  xcb_window_t root = 0;
  uint16_t widthInPixels = 0;
  uint16_t heightInPixels = 0;
  bool operator==(const ScreenRecord&) const = default;
};

// One physical screen from a XINERAMA QueryScreens reply.
struct ScreenInfo {
  int16_t xOrg = 0;
  int16_t yOrg = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const ScreenInfo&) const = default;
};

namespace detail {
struct Unmap {
  size_t length = 0;
  void operator()(uint8_t* p) const;
};
}  // namespace detail

// Captured pixels, owned by the holder and never aliasing a segment. The
// bytes are uninitialised until written. Large buffers sit on huge pages
// where the system offers them, so filling one costs a few faults, not one
// per 4 KiB page. Move-only.
class ImageData {
 public:
  ImageData() = default;
  // A buffer of `size` bytes; fails only when memory cannot be mapped.
  static Result<ImageData> allocate(size_t size);

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t, detail::Unmap> data_;
  size_t size_ = 0;
};

// An X connection, owned by whoever NewConn handed it to. Close() ends it;
// so does destruction. Not thread-safe: one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Close() = 0;
};

// The capture client's operations.
class XClient {
 public:
  virtual ~XClient() = default;
  virtual ScreenRecord DefaultScreen(Conn& conn) = 0;
  // A fresh copy of width x height x 4 bytes of the root window at (x, y)
  // relative to the first XINERAMA screen's origin, or an error; never a
  // partial image.
  virtual Result<ImageData> GetImageData(Conn& conn, int x, int y, int width, int height) = 0;
  virtual Result<void> InitSHM(Conn& conn) = 0;
  virtual Result<void> InitXinerama(Conn& conn) = 0;
  virtual Result<std::unique_ptr<Conn>> NewConn() = 0;
  virtual Result<std::vector<ScreenInfo>> QueryScreens(Conn& conn) = 0;
};

// The package's named logger "x11", never destroyed.
const log::Logger& defaultLogger();

// XClient on libxcb. Works only with connections from its own NewConn.
// Keeps no state between calls beyond its fixed bounds and where it logs;
// one value may serve several connections, each used by one thread at a
// time.
class Client final : public XClient {
 public:
  static constexpr Duration kReplyTimeout = std::chrono::seconds(3);
  static constexpr Duration kConnectTimeout = std::chrono::seconds(3);

  // `log` takes the client's own error entries; `noteFd`, which must
  // outlive the client, the protocol client's notes about the authority
  // file.
  explicit Client(Duration replyTimeout = kReplyTimeout, Duration connectTimeout = kConnectTimeout,
                  log::Logger log = defaultLogger(), int noteFd = STDERR_FILENO)
      : replyTimeout_(replyTimeout), connectTimeout_(connectTimeout), log_(std::move(log)), noteFd_(noteFd) {}

  ScreenRecord DefaultScreen(Conn& conn) override;
  Result<ImageData> GetImageData(Conn& conn, int x, int y, int width, int height) override;
  Result<void> InitSHM(Conn& conn) override;
  Result<void> InitXinerama(Conn& conn) override;
  Result<std::unique_ptr<Conn>> NewConn() override;
  Result<std::vector<ScreenInfo>> QueryScreens(Conn& conn) override;

 private:
  Duration replyTimeout_;
  Duration connectTimeout_;
  log::Logger log_;
  int noteFd_;
};

// Where DISPLAY points: host ("" for the local socket), display and screen.
struct DisplayName {
  std::string host;
  int display = 0;
  int screen = 0;
  bool operator==(const DisplayName&) const = default;
};

// Parses "host:display[.screen]"; "unix" as host means the local socket.
Result<DisplayName> parseDisplayName(std::string_view name);

}  // namespace orv::x11
