// The connection set-up the X server sends: whatever its bytes, the parser
// reads nothing beyond them, accepts exactly the set-ups whose every part
// lies within their own length, and then returns the very screen record
// that libxcb's own accessors find there. The pixel layout derived from it
// for every depth the set-up names holds whole pixels in padded rows, and
// colour bits only within the depth and the pixel. What a connection tells
// of its server (vendor, release, root depth) comes from the same set-up,
// the vendor made printable and bounded.
//
// Input: one byte, the screen number (as a signed byte), then the set-up.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "fuzz/check.hpp"
#include "pkg/x11/screen_state.hpp"
#include "pkg/x11/xcb_conn.hpp"

namespace {

uint16_t u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Where the screen's record starts, if every part of the set-up lies within
// its declared length; walked by the protocol's fixed sizes.
struct Walk {
  bool fits = false;
  std::optional<size_t> screenAt;
};

Walk walk(std::span<const uint8_t> s, int screen) {
  constexpr size_t kFixed = 40, kFormat = 8, kScreen = 40, kDepth = 8, kVisual = 24;
  if (s.size() < kFixed) return {};
  const size_t declared = 8 + size_t{u16(&s[6])} * 4;
  if (declared < kFixed || declared > s.size()) return {};
  size_t at = kFixed + (size_t{u16(&s[24])} + 3) / 4 * 4 + size_t{s[29]} * kFormat;
  if (at > declared) return {};
  Walk w;
  for (int i = 0; i < s[28]; ++i) {
    if (at + kScreen > declared) return {};
    if (i == screen) w.screenAt = at;
    const int depths = s[at + 39];
    at += kScreen;
    for (int d = 0; d < depths; ++d) {
      if (at + kDepth > declared) return {};
      at += kDepth + size_t{u16(&s[at + 2])} * kVisual;
      if (at > declared) return {};
    }
  }
  w.fits = true;
  return w;
}

// The layout of a ZPixmap at the root's visual and every depth the set-up
// has a format for, checked against that format as libxcb reads it.
void checkPixelFormats(const orv::x11::ScreenSetup& setup, const xcb_setup_t* raw) {
  const xcb_format_t* formats = xcb_setup_pixmap_formats(raw);
  const int count = xcb_setup_pixmap_formats_length(raw);
  FUZZ_CHECK(setup.formats.size() == static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint8_t depth = formats[i].depth;
    const auto got = orv::x11::pixelFormatOf(setup, depth, setup.rootVisual, setup.record.widthInPixels);
    if (!got) continue;
    // The first format for the depth is the one used.
    const xcb_format_t* used = formats;
    while (used->depth != depth) ++used;
    const unsigned bits = used->bits_per_pixel, pad = used->scanline_pad;
    FUZZ_CHECK(got->depth == depth && depth >= 1 && depth <= bits);
    FUZZ_CHECK(got->bytesPerPixel * 8u == bits && (bits == 8 || bits == 16 || bits == 24 || bits == 32));
    FUZZ_CHECK(pad == 8 || pad == 16 || pad == 32);
    const size_t row = size_t{got->width} * got->bytesPerPixel;
    FUZZ_CHECK(got->width == setup.record.widthInPixels);
    FUZZ_CHECK(got->stride >= row && got->stride < row + pad / 8 && got->stride % (pad / 8) == 0, "stride %zu",
               got->stride);
    unsigned colourBits = 0;
    for (size_t b = 0; b < got->colourMask.size(); ++b) {
      FUZZ_CHECK(b < got->bytesPerPixel || got->colourMask[b] == 0);
      colourBits += static_cast<unsigned>(__builtin_popcount(got->colourMask[b]));
    }
    FUZZ_CHECK(colourBits >= 1 && colourBits <= depth, "%u colour bits at depth %u", colourBits, unsigned{depth});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int screen = static_cast<int8_t>(data[0]);
  const std::span<const uint8_t> setup(data + 1, size - 1);

  const auto got = orv::x11::screenOfSetup(setup, screen);
  const Walk want = walk(setup, screen);
  FUZZ_CHECK(got.has_value() == (want.fits && want.screenAt.has_value()), "%s",
             got ? "accepted" : got.error().text().c_str());
  if (!got) {
    const auto& text = got.error().text();
    FUZZ_CHECK(text.starts_with(want.fits ? "no screen " : "malformed connection set-up: "), "%s", text.c_str());
    return 0;
  }

  // What lies after the declared length changes nothing.
  const size_t declared = 8 + size_t{u16(&setup[6])} * 4;
  const auto within = orv::x11::screenOfSetup(setup.first(declared), screen);
  FUZZ_CHECK(within && *within == *got);

  // libxcb's accessors over an aligned copy, now known to stay within it.
  std::unique_ptr<uint8_t, decltype(&std::free)> copy(static_cast<uint8_t*>(std::malloc(declared)), &std::free);
  std::memcpy(copy.get(), setup.data(), declared);
  auto it = xcb_setup_roots_iterator(reinterpret_cast<const xcb_setup_t*>(copy.get()));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  FUZZ_CHECK(reinterpret_cast<const uint8_t*>(it.data) == copy.get() + *want.screenAt);
  const orv::x11::ScreenRecord fromXcb{it.data->root, it.data->width_in_pixels, it.data->height_in_pixels};
  FUZZ_CHECK(*got == fromXcb);

  const auto parsed = orv::x11::parseSetup(setup, screen);
  FUZZ_CHECK(parsed && parsed->record == *got);
  const auto* raw = reinterpret_cast<const xcb_setup_t*>(copy.get());
  checkPixelFormats(*parsed, raw);

  const auto server = orv::x11::serverOfSetup(setup, screen);
  FUZZ_CHECK(server.has_value());
  FUZZ_CHECK(server->release == raw->release_number && server->depth == it.data->root_depth);
  const std::string_view vendor(xcb_setup_vendor(raw), static_cast<size_t>(xcb_setup_vendor_length(raw)));
  FUZZ_CHECK(server->vendor.size() == std::min<size_t>(vendor.size(), 256), "vendor of %zu bytes", vendor.size());
  for (size_t i = 0; i < server->vendor.size(); ++i) {
    const char shown = vendor[i] >= 0x20 && vendor[i] < 0x7f ? vendor[i] : '?';
    FUZZ_CHECK(server->vendor[i] == shown, "vendor byte %zu", i);
  }
  return 0;
}
