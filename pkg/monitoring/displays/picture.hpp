#pragma once
// The judgement of a captured picture: whether it is one uniform colour,
// and a fingerprint that tells two pictures apart. Both read only the
// colour bits of the pixels, laid out as the server delivers them; judge
// gives both in one read of the picture.

#include <cstdint>
#include <span>

#include "pkg/x11/types.hpp"

namespace orv::displays {

// True when every pixel of `data`, laid out as `format` says, has the
// first pixel's colour in the bits that hold colour; false when `data` is
// shorter than the colour bytes of one pixel. The default format: 4-byte
// pixels whose fourth byte is ignored.
bool isUniformColor(std::span<const uint8_t> data, const x11::PixelFormat& format = {});
bool isUniformColor(const x11::ImageData& image);

// A 64-bit fingerprint of the picture in `data`, laid out as `format` says:
// XXH3 over the colour bits of each row, so padding bytes, unused bits and
// the bytes between rows never tell two pictures apart, while any colour
// bit does (but for hash collisions, one in 2^64). The layout (width, depth,
// pixel size) is part of it.
uint64_t fingerprint(std::span<const uint8_t> data, const x11::PixelFormat& format = {});
uint64_t fingerprint(const x11::ImageData& image);

// Both answers about one picture.
struct Judgement {
  bool uniform = false;      // isUniformColor
  uint64_t fingerprint = 0;  // fingerprint
  bool operator==(const Judgement&) const = default;
};

// isUniformColor and fingerprint of `data`, laid out as `format` says, in
// one pass over it: each piece that the fingerprint masks is compared with
// the first pixel while it is still in the first-level cache, until one
// differs.
Judgement judge(std::span<const uint8_t> data, const x11::PixelFormat& format = {});

}  // namespace orv::displays
