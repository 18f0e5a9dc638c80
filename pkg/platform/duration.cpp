/*
 * Turns duration text into a signed nanosecond count and back. Parsing strips the sign, then takes
 * pairs of number and unit off the front of one shrinking view and adds each to an unsigned total;
 * the sign is applied only at the end. Magnitudes may reach 2^63, one more than the positive
 * limit, because the most negative count needs it. Formatting goes the other way and fills a fixed
 * buffer from its end, so the smallest digits are written first.
 */
#include "pkg/platform/duration.hpp"

#include <cstdint>
#include <optional>

namespace orv::platform {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Consumes leading digits into an integer; nullopt on overflow.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps x * 10 from wrapping. At 922337203685477580 one more digit still fits, up to 8, which
    // gives exactly 2^63; a 9 is caught by the second check.
    if (x > (kMaxMagnitude - 1) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits after a point as x / scale, dropping digits that no
// longer fit.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  bool overflow = false;
  x = 0;
  scale = 1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the precision are still consumed, or the caller would take them for part of what
    // follows.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return std::unexpected(Error("time: invalid duration \"" + orig + "\"")); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    auto whole = leadingInt(s);
    if (!whole) return invalid();
    uint64_t v = *whole;
    bool pre = s.size() != before;
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != n;
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so in "1h-1m" it is "h-" and is refused as
    // unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return std::unexpected(Error("time: missing unit in duration \"" + orig + "\""));
    }
    auto unit = unitNanos(s.substr(0, i));
    if (!unit) {
      return std::unexpected(
          Error("time: unknown unit \"" + std::string(s.substr(0, i)) + "\" in duration \"" + orig + "\""));
    }
    s.remove_prefix(i);
    // Divides first so that the product cannot wrap: 2^63 / 3600000000000 is 2562047, so 2562048h
    // stops here.
    if (v > kMaxMagnitude / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, so 5 * 360000000000 adds half an hour; anything below a
      // nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    // Two parts of 2^63 each would wrap the sum to 0.
    if (v > kMaxMagnitude - total) return invalid();
    total += v;
  }
  // 2^63 has no positive int64_t to negate, so it is mapped to INT64_MIN directly.
  if (neg) return Duration(total == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  // Negating as unsigned gives 2^63 for INT64_MIN, where negating n itself would overflow.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const bool neg = n < 0;

  // Writes v's fractional part of `prec` digits, dropping trailing zeros.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1'000'000'000) {
    // Under a second: one unit, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µs" in UTF-8.
      buf[--w] = '\xb5';
      // The lead byte goes in last because the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // 1100ns leaves ".1" in the buffer here and 1 as the whole part.
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace orv::platform
