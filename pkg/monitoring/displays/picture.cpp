#include "pkg/monitoring/displays/picture.hpp"

#include <xxhash.h>
#if defined(__x86_64__)
// XXH3 at the widest vectors the processor has (AVX2, AVX-512), chosen at
// run time; the plain entry points use SSE2.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace orv::displays {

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

// maskInto, also telling whether every masked byte equals `ref` (which
// goes with the piece's first byte as the mask does): compared while in
// registers, it costs no load of its own.
bool maskIntoMatching(uint8_t* __restrict out, const uint8_t* __restrict in, size_t n, const std::array<Vec, 3>& mask,
                      const std::array<Vec, 3>& ref) {
  constexpr size_t kVec = sizeof(Vec);
  const Vec m0 = mask[0], m1 = mask[1], m2 = mask[2];
  const Vec r0 = ref[0], r1 = ref[1], r2 = ref[2];
  Vec diff{};
  size_t i = 0;
  for (; i + 3 * kVec <= n; i += 3 * kVec) {
    const Vec a = load(in + i) & m0, b = load(in + i + kVec) & m1, c = load(in + i + 2 * kVec) & m2;
    diff |= (a ^ r0) | (b ^ r1) | (c ^ r2);
    std::memcpy(out + i, &a, kVec);
    std::memcpy(out + i + kVec, &b, kVec);
    std::memcpy(out + i + 2 * kVec, &c, kVec);
  }
  bool same = (diff[0] | diff[1]) == 0;
  const auto* m = reinterpret_cast<const uint8_t*>(mask.data());
  const auto* r = reinterpret_cast<const uint8_t*>(ref.data());
  for (; i < n; ++i) {
    out[i] = in[i] & m[i % (3 * kVec)];
    same = same && out[i] == r[i % (3 * kVec)];
  }
  return same;
}

// Whether `data` holds the colour bytes of one pixel; a shorter buffer
// holds no colour.
bool holdsAColour(std::span<const uint8_t> data, const x11::PixelFormat& format) {
  size_t colourBytes = 1;
  for (size_t i = 0; i < format.bytesPerPixel; ++i) {
    if (format.colourMask[i] != 0) colourBytes = i + 1;
  }
  return data.size() >= colourBytes;
}

// Whether the `n` bytes at `p`, a piece of a row (so starting a period of
// `ref`) that needs no mask, all equal `ref` repeated. The piece is read
// again by the hash while in the first-level cache.
bool pieceMatches(const uint8_t* p, size_t n, const std::array<Vec, 3>& ref) {
  constexpr size_t kVec = sizeof(Vec);
  Vec a{}, b{}, c{};
  size_t i = 0;
  for (; i + 3 * kVec <= n; i += 3 * kVec) {
    a |= load(p + i) ^ ref[0];
    b |= load(p + i + kVec) ^ ref[1];
    c |= load(p + i + 2 * kVec) ^ ref[2];
  }
  const Vec diff = a | b | c;
  if ((diff[0] | diff[1]) != 0) return false;
  const auto* r = reinterpret_cast<const uint8_t*>(ref.data());
  for (; i < n; ++i) {
    if (p[i] != r[i % (3 * kVec)]) return false;
  }
  return true;
}

// The fingerprint of `data`; with `uniform`, also whether every piece
// hashed holds the first pixel's colour bits, found as the piece is masked
// (left true until one does not; the caller sets it first).
uint64_t hashPicture(std::span<const uint8_t> data, const x11::PixelFormat& format, bool* uniform) {
  // A pixel size no server has: every byte is colour.
  const bool known = format.bytesPerPixel >= 1 && format.bytesPerPixel <= 4;
  const size_t bpp = known ? format.bytesPerPixel : 1;
  const std::array<uint8_t, 4> allColour = {0xff, 0xff, 0xff, 0xff};
  const auto& colourMask = known ? format.colourMask : allColour;
  const auto mask = repeated<3>(colourMask.data(), bpp);
  const bool everyBit = std::all_of(colourMask.begin(), colourMask.begin() + bpp, [](uint8_t m) { return m == 0xff; });
  std::array<Vec, 3> ref{};
  if (uniform != nullptr && *uniform) {
    uint8_t first[4] = {};
    std::memcpy(first, data.data(), std::min(bpp, data.size()));
    ref = repeated<3>(first, bpp);
    for (size_t k = 0; k < ref.size(); ++k) ref[k] &= mask[k];
  }
  const size_t row = format.width == 0 ? data.size() : size_t{format.width} * bpp;
  const size_t stride = std::max(format.width == 0 ? data.size() : format.stride, row);
  uint64_t hash = uint64_t{format.depth} << 40 | uint64_t{bpp} << 32 | format.width;
  alignas(16) uint8_t masked[kPiece];
  for (size_t at = 0; at < data.size(); at += stride) {
    const size_t n = std::min(row, data.size() - at);
    for (size_t off = 0; off < n; off += kPiece) {
      const size_t length = std::min(kPiece, n - off);
      const uint8_t* piece = data.data() + at + off;
      const bool scan = uniform != nullptr && *uniform;
      if (!everyBit) {
        if (scan) {
          *uniform = maskIntoMatching(masked, piece, length, mask, ref);
        } else {
          maskInto(masked, piece, length, mask);
        }
        piece = masked;
      } else if (scan) {
        *uniform = pieceMatches(piece, length, ref);
      }
      hash = XXH3_64bits_withSeed(piece, length, hash);
    }
  }
  return hash;
}

}  // namespace

bool isUniformColor(std::span<const uint8_t> data, const x11::PixelFormat& format) {
  if (!holdsAColour(data, format)) return false;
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
  return hashPicture(data, format, nullptr);
}

uint64_t fingerprint(const x11::ImageData& image) { return fingerprint(image.bytes(), image.format()); }

Judgement judge(std::span<const uint8_t> data, const x11::PixelFormat& format) {
  // The pieces the fingerprint reads are the pixels the scan compares only
  // where rows lie at least a row apart and pixels have a size a server
  // uses; anything else is judged twice.
  const size_t bpp = format.bytesPerPixel;
  if (bpp < 1 || bpp > 4 || (format.width != 0 && format.stride < size_t{format.width} * bpp)) {
    return {isUniformColor(data, format), fingerprint(data, format)};
  }
  bool uniform = holdsAColour(data, format);
  const uint64_t hash = hashPicture(data, format, &uniform);
  return {uniform, hash};
}

}  // namespace orv::displays
