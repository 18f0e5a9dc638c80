#include "pkg/monitoring/displays/picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orv::displays {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// isUniformColor

// The definition, one pixel at a time: in every row, the colour bits of
// every pixel's bytes against the first pixel's.
bool uniformByPixels(const Bytes& b, const x11::PixelFormat& f = {}) {
  size_t colourBytes = 1;
  for (size_t k = 0; k < f.bytesPerPixel; ++k) colourBytes = f.colourMask[k] != 0 ? k + 1 : colourBytes;
  if (b.size() < colourBytes) return false;
  const size_t row = f.width == 0 ? b.size() : size_t{f.width} * f.bytesPerPixel;
  const size_t stride = f.width == 0 ? b.size() : f.stride;
  for (size_t start = 0; start < b.size(); start += stride) {
    for (size_t i = start; i < std::min(start + row, b.size()); i += f.bytesPerPixel) {
      for (size_t k = 0; k < f.bytesPerPixel && i + k < b.size(); ++k) {
        if (((b[i + k] ^ b[k]) & f.colourMask[k]) != 0) return false;
      }
    }
  }
  return true;
}

Bytes pixels(size_t count, Bytes pixel) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

// The layouts of the X servers' pixel formats.
const x11::PixelFormat kDepth8 = {8, 1, {0xff, 0, 0, 0}};
const x11::PixelFormat kDepth16 = {16, 2, {0xff, 0xff, 0, 0}};
const x11::PixelFormat kDepth24Packed = {24, 3, {0xff, 0xff, 0xff, 0}};
const x11::PixelFormat kDepth24 = {};
const x11::PixelFormat kDepth30 = {30, 4, {0xff, 0xff, 0xff, 0x3f}};
const x11::PixelFormat kDepth24BigEndian = {24, 4, {0, 0xff, 0xff, 0xff}};

// The layouts the scan and the fingerprint are checked against their
// definitions in, with padded rows of 2- and 3-byte pixels.
const x11::PixelFormat kLayouts[] = {
    kDepth8,
    kDepth16,
    kDepth24Packed,
    kDepth24,
    kDepth30,
    kDepth24BigEndian,
    {16, 2, {0xff, 0xff, 0, 0}, 301, 604},
    {24, 3, {0xff, 0xff, 0xff, 0}, 343, 1032},
};

TEST(IsUniformColor, Table) {
  struct Case {
    const char* name;
    Bytes data;
    x11::PixelFormat format;
    bool want;
  };
  // Depth 30 puts red's top two bits in the fourth byte: dark red is
  // 0x10000000 there.
  const Bytes kDarkRed30 = {0, 0, 0, 0x10};
  const Case cases[] = {
      {"empty", {}, kDepth24, false},
      {"two bytes", {7, 7}, kDepth24, false},
      {"three bytes", {7, 8, 9}, kDepth24, true},
      {"one pixel", {7, 8, 9, 1}, kDepth24, true},
      {"fourth byte differs", {7, 8, 9, 0, 7, 8, 9, 255}, kDepth24, true},
      {"third byte differs", {7, 8, 9, 0, 7, 8, 8, 0}, kDepth24, false},
      {"black", pixels(1000, {0, 0, 0, 0}), kDepth24, true},
      {"white", pixels(1000, {255, 255, 255, 255}), kDepth24, true},
      {"last pixel differs",
       [] {
         auto b = pixels(1000, {1, 2, 3, 0});
         b[3997] = 0;
         return b;
       }(),
       kDepth24, false},
      {"depth 30: one colour", pixels(1000, kDarkRed30), kDepth30, true},
      {"depth 30: black beside dark red",
       [&] {
         auto b = pixels(1000, {0, 0, 0, 0});
         b.insert(b.end(), kDarkRed30.begin(), kDarkRed30.end());
         return b;
       }(),
       kDepth30, false},
      {"depth 30: the top two bits are no colour", pixels(1000, {1, 2, 3, 0x3f}) + Bytes{1, 2, 3, 0xff}, kDepth30,
       true},
      {"depth 16: blue", pixels(1000, {0x1f, 0}), kDepth16, true},
      {"depth 16: white beside blue", pixels(999, {0xff, 0xff}) + Bytes{0x1f, 0}, kDepth16, false},
      {"depth 16: one byte", {0x1f}, kDepth16, false},
      {"depth 8: one index", pixels(4000, {9}), kDepth8, true},
      {"depth 8: another index last", pixels(3999, {9}) + Bytes{10}, kDepth8, false},
      {"packed depth 24: one colour", pixels(1000, {1, 2, 3}), kDepth24Packed, true},
      {"packed depth 24: last pixel differs", pixels(999, {1, 2, 3}) + Bytes{1, 2, 4}, kDepth24Packed, false},
      {"big-endian depth 24: the first byte is no colour", Bytes{0, 1, 2, 3, 9, 1, 2, 3}, kDepth24BigEndian, true},
      {"odd width: the row padding is no pixel",
       [] {
         Bytes b;
         for (int row = 0; row < 100; ++row) b = b + pixels(333, {0x1f, 0}) + Bytes{0xaa, 0x55};
         return b;
       }(),
       x11::PixelFormat{16, 2, {0xff, 0xff, 0, 0}, 333, 668}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUniformColor(c.data, c.format), c.want) << c.name;
    EXPECT_EQ(uniformByPixels(c.data, c.format), c.want) << c.name << " (the definition)";
  }
}

// The vector scan against the definition: a single changed byte at every
// position of buffers around the block sizes, in every layout, including
// partial last pixels and padded rows.
TEST(IsUniformColor, AgreesWithTheDefinition) {
  std::vector<x11::PixelFormat> formats(std::begin(kLayouts), std::end(kLayouts));
  formats.push_back({8, 1, {0xff, 0, 0, 0}, 1021, 1024});
  for (const auto& f : formats) {
    for (size_t size : {0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 516, 1027, 2053, 3100}) {
      Bytes base(size);
      for (size_t i = 0; i < size; ++i) {
        const size_t k = i % f.bytesPerPixel;
        base[i] = static_cast<uint8_t>((0x40 + k) | (i & ~f.colourMask[k]));
      }
      ASSERT_EQ(isUniformColor(base, f), uniformByPixels(base, f)) << int(f.bytesPerPixel) << " size " << size;
      for (size_t at = 0; at < size; ++at) {
        for (const uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
          Bytes changed = base;
          changed[at] ^= bit;
          ASSERT_EQ(isUniformColor(changed, f), uniformByPixels(changed, f))
              << int(f.bytesPerPixel) << "-byte pixels, width " << f.width << ", size " << size << " at " << at
              << " bit " << int(bit);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// fingerprint

// What the fingerprint must see, and all it may: the colour bits of each
// row's pixels, row after row.
Bytes colourBits(const Bytes& b, const x11::PixelFormat& f) {
  const size_t row = f.width == 0 ? b.size() : size_t{f.width} * f.bytesPerPixel;
  const size_t stride = f.width == 0 ? b.size() : f.stride;
  Bytes out;
  out.reserve(b.size());
  for (size_t start = 0; start < b.size(); start += stride) {
    for (size_t i = start; i < std::min(start + row, b.size()); ++i) {
      out.push_back(b[i] & f.colourMask[(i - start) % f.bytesPerPixel]);
    }
  }
  return out;
}

// The same for one bit: `bit` of byte `at` lies in a row's pixels and in
// its byte's colour mask.
bool isColourBit(size_t at, uint8_t bit, const x11::PixelFormat& f) {
  const size_t r = f.width == 0 ? at : at % f.stride;
  return (f.width == 0 || r < size_t{f.width} * f.bytesPerPixel) && (f.colourMask[r % f.bytesPerPixel] & bit) != 0;
}

TEST(Fingerprint, Table) {
  struct Case {
    const char* name;
    Bytes a, b;
    x11::PixelFormat format;
    bool same;
  };
  const x11::PixelFormat kPadded16 = {16, 2, {0xff, 0xff, 0, 0}, 3, 8};
  const Case cases[] = {
      {"the fourth byte is no colour", pixels(100, {1, 2, 3, 0}), pixels(100, {1, 2, 3, 0xff}), kDepth24, true},
      {"a colour byte", pixels(100, {1, 2, 3, 0}), pixels(99, {1, 2, 3, 0}) + Bytes{1, 2, 4, 0}, kDepth24, false},
      {"depth 30: the top two bits are no colour", pixels(100, {1, 2, 3, 0x3f}), pixels(100, {1, 2, 3, 0xff}), kDepth30,
       true},
      {"depth 30: red's top bits are", pixels(100, {1, 2, 3, 0}), pixels(100, {1, 2, 3, 0x20}), kDepth30, false},
      {"big-endian depth 24: the first byte is no colour", pixels(100, {0, 1, 2, 3}), pixels(100, {9, 1, 2, 3}),
       kDepth24BigEndian, true},
      {"the bytes between rows are no picture", pixels(2, {0x1f, 0, 0x1f, 0, 0x1f, 0, 0xaa, 0x55}),
       pixels(2, {0x1f, 0, 0x1f, 0, 0x1f, 0, 0x12, 0x34}), kPadded16, true},
      {"the last pixel of a padded row is", pixels(2, {0x1f, 0, 0x1f, 0, 0x1f, 0, 0, 0}),
       pixels(1, {0x1f, 0, 0x1f, 0, 0x1f, 0, 0, 0}) + Bytes{0x1f, 0, 0x1f, 0, 0x1f, 1, 0, 0}, kPadded16, false},
      {"one black pixel in a white screen", pixels(1920 * 4, {255, 255, 255, 0}),
       pixels(1920 * 4 - 1, {255, 255, 255, 0}) + Bytes{0, 0, 0, 0},
       x11::PixelFormat{24, 4, {0xff, 0xff, 0xff, 0}, 1920, 1920 * 4}, false},
      {"no bytes", {}, {}, kDepth24, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint(c.a, c.format) == fingerprint(c.b, c.format), c.same) << c.name;
    EXPECT_EQ(colourBits(c.a, c.format) == colourBits(c.b, c.format), c.same) << c.name << " (the definition)";
  }
  // The layout is part of the picture: the same bytes at another width, depth
  // or pixel size are another picture.
  const Bytes bytes = pixels(64, {1, 2, 3, 4});
  EXPECT_NE(fingerprint(bytes, kDepth24), fingerprint(bytes, kDepth30));
  EXPECT_NE(fingerprint(bytes, {16, 2, {0xff, 0xff, 0xff, 0xff}}), fingerprint(bytes, {8, 1, {0xff, 0, 0, 0}}));
  EXPECT_NE(fingerprint(bytes, {24, 4, {0xff, 0xff, 0xff, 0}, 8, 32}),
            fingerprint(bytes, {24, 4, {0xff, 0xff, 0xff, 0}, 16, 64}));
}

// One changed bit against the definition, in every layout, at every byte of
// small buffers and around the pieces a long row is hashed in.
TEST(Fingerprint, SeesEveryColourBitAndNothingElse) {
  std::vector<x11::PixelFormat> formats(std::begin(kLayouts), std::end(kLayouts));
  formats.push_back({24, 4, {0xff, 0xff, 0xff, 0}, 3100, 12416});  // rows longer than a piece
  for (const auto& f : formats) {
    for (size_t size : {1, 7, 48, 100, 1033, 2 * 12416 + 5}) {
      Bytes base(size);
      for (size_t i = 0; i < size; ++i) base[i] = static_cast<uint8_t>(i * 7 + 3);
      const uint64_t want = fingerprint(base, f);
      // Every byte near a row's start, its end or a piece boundary (12 KiB
      // into a row), a sample of the rest.
      const auto near = [&](size_t at) {
        const size_t r = f.width == 0 ? at : at % f.stride, row = size_t{f.width} * f.bytesPerPixel;
        return size < 2000 || r % 12288 < 64 || r % 12288 > 12288 - 64 || (f.width != 0 && r + 64 > row);
      };
      for (size_t at = 0; at < size; at += near(at) ? 1 : 97) {
        for (const uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
          base[at] ^= bit;
          ASSERT_EQ(fingerprint(base, f) != want, isColourBit(at, bit, f))
              << int(f.bytesPerPixel) << "-byte pixels, width " << f.width << ", size " << size << " at " << at
              << " bit " << int(bit);
          base[at] ^= bit;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// judge

// Both answers in one pass are the two functions' answers: for pictures
// uniform in their colour bits, in every layout, with one bit changed at
// every byte of small buffers and around the pieces of rows longer than a
// piece (where the scan goes on from piece to piece), and for layouts the
// pass leaves to the two.
TEST(Judge, GivesWhatTheScanAndTheFingerprintGive) {
  std::vector<x11::PixelFormat> formats(std::begin(kLayouts), std::end(kLayouts));
  formats.push_back({24, 4, {0xff, 0xff, 0xff, 0}, 3100, 12416});  // rows longer than a piece
  formats.push_back({24, 4, {0xff, 0xff, 0xff, 0xff}, 0, 0});      // every bit colour: nothing masked
  formats.push_back({8, 5, {0xff, 0, 0, 0}, 0, 0});                // no server's pixel size
  formats.push_back({24, 4, {0xff, 0xff, 0xff, 0}, 8, 16});        // rows overlapping
  for (const auto& f : formats) {
    const size_t bpp = std::clamp<size_t>(f.bytesPerPixel, 1, 4);
    for (size_t size : {0, 1, 2, 3, 5, 48, 100, 1033, 3100, 2 * 12416 + 5}) {
      Bytes base(size);
      for (size_t i = 0; i < size; ++i) {
        const size_t k = i % bpp;
        base[i] = static_cast<uint8_t>((0x40 + k) | (i & ~f.colourMask[k]));
      }
      const auto want = [&] { return Judgement{isUniformColor(base, f), fingerprint(base, f)}; };
      ASSERT_EQ(judge(base, f), want()) << int(f.bytesPerPixel) << "-byte pixels, size " << size;
      const auto near = [&](size_t at) { return size < 4000 || at % 12288 < 64 || at % 12288 > 12288 - 64; };
      for (size_t at = 0; at < size; at += near(at) ? 1 : 97) {
        for (const uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
          base[at] ^= bit;
          ASSERT_EQ(judge(base, f), want()) << int(f.bytesPerPixel) << "-byte pixels, width " << f.width << ", size "
                                            << size << " at " << at << " bit " << int(bit);
          base[at] ^= bit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv::displays
