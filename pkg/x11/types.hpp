#pragma once
// The values the capture client hands out and takes back: screens, captured
// pixels and the connection handle.

#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

// How an image's pixels lie in its bytes: rows of `width` pixels, `stride`
// bytes apart, each pixel `bytesPerPixel` bytes of which the bits set in
// `colourMask` (per byte of the pixel, in memory order) hold its colour;
// padding and unused bits are clear there. The default is one row of
// 24-bit colour in 4-byte little-endian pixels.
struct PixelFormat {
  uint8_t depth = 24;
  uint8_t bytesPerPixel = 4;
  std::array<uint8_t, 4> colourMask = {0xff, 0xff, 0xff, 0};
  uint32_t width = 0;  // 0: the bytes are one row
  size_t stride = 0;
  bool operator==(const PixelFormat&) const = default;
};

namespace detail {
// Unmaps `length` bytes from the pointer it is given.
struct Unmap {
  size_t length = 0;
  void operator()(uint8_t* p) const;
};
}  // namespace detail

// An anonymous mapping, unmapped whole by its owner.
using Mapping = std::unique_ptr<uint8_t, detail::Unmap>;

// Captured pixels, owned by the holder and never aliasing a segment. The
// bytes are uninitialised until written. Large buffers sit on huge pages
// where the system offers them, so filling one costs a few faults, not one
// per 4 KiB page. Move-only.
class ImageData {
 public:
  ImageData() = default;
  // A buffer of `size` bytes laid out as `format` says; fails only when
  // memory cannot be mapped.
  static Result<ImageData> allocate(size_t size, const PixelFormat& format = {});

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  const PixelFormat& format() const { return format_; }

 private:
  Mapping data_;
  size_t size_ = 0;
  PixelFormat format_;
};

// A capture's pixels where the server wrote them, laid out as `format`
// says: read-only, and valid until the next capture on the same
// connection or its close.
struct ImageView {
  std::span<const uint8_t> bytes;
  PixelFormat format;
};

// An X connection, owned by whoever NewConn handed it to. Close() ends it;
// so does destruction. Not thread-safe: one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Close() = 0;
  // False once the connection is closed or its transport has failed; a
  // request that only went unanswered leaves it usable.
  virtual bool usable() const = 0;
  // The display it was made to, as DISPLAY writes it.
  virtual const std::string& display() const = 0;
};

}  // namespace orv::x11
