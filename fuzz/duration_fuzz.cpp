// Durations: the printer's text parses back to the very same count of
// nanoseconds, for every count; a text parses to the count it stands for,
// as worked out here apart from the parser ("1m" is 60 s), and is refused
// only when it stands for none or for one out of range; a text that parses
// prints as a text that parses to the same count; a refused text gets one of
// the parser's errors.
//
// Input: the first 8 bytes are a count of nanoseconds; the whole input is
// also parsed as a text.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "pkg/platform/duration.hpp"

namespace {

using namespace orv::platform;

// Digits, at most one point, a unit; repeated; an optional leading "-".
bool wellFormed(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  while (!s.empty()) {
    size_t digits = 0;
    while (digits < s.size() && (std::isdigit(static_cast<unsigned char>(s[digits])) || s[digits] == '.')) ++digits;
    if (digits == 0) return false;
    s.remove_prefix(digits);
    size_t unit = 0;
    while (unit < s.size() && !std::isdigit(static_cast<unsigned char>(s[unit])) && s[unit] != '.') ++unit;
    const std::string_view u = s.substr(0, unit);
    if (u != "h" && u != "m" && u != "s" && u != "ms" && u != "\xc2\xb5s" && u != "ns") return false;
    s.remove_prefix(unit);
  }
  return true;
}

// The count of nanoseconds a text stands for: an optional sign, then
// numbers (digits, a point, digits; at least one digit) each with a unit,
// or "0" alone. Each number's whole part and fraction times its unit,
// summed; nothing for any other text. The parser truncates each number's
// fraction to whole nanoseconds, so its count may be up to `parts` + 1
// nearer zero.
struct Reading {
  long double nanos = 0;
  int parts = 0;
};

std::optional<Reading> readDuration(std::string_view s) {
  auto digit = [&s] { return !s.empty() && s[0] >= '0' && s[0] <= '9'; };
  long double sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (s == "0") return Reading{};
  if (s.empty()) return std::nullopt;
  Reading r;
  while (!s.empty()) {
    long double whole = 0, fraction = 0, scale = 1;
    size_t digits = 0;
    for (; digit(); s.remove_prefix(1), ++digits) whole = whole * 10 + (s[0] - '0');
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (; digit(); s.remove_prefix(1), ++digits) fraction += (s[0] - '0') * (scale /= 10);
    }
    if (digits == 0) return std::nullopt;
    size_t length = 0;
    while (length < s.size() && s[length] != '.' && !(s[length] >= '0' && s[length] <= '9')) ++length;
    const std::string_view unit = s.substr(0, length);
    s.remove_prefix(length);
    long double nanos;
    if (unit == "ns") {
      nanos = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      nanos = 1e3L;
    } else if (unit == "ms") {
      nanos = 1e6L;
    } else if (unit == "s") {
      nanos = 1e9L;
    } else if (unit == "m") {
      nanos = 60e9L;
    } else if (unit == "h") {
      nanos = 3600e9L;
    } else {
      return std::nullopt;
    }
    r.nanos += whole * nanos + fraction * nanos;
    ++r.parts;
  }
  r.nanos *= sign;
  return r;
}

void roundTrip(Duration d) {
  const std::string text = formatDuration(d);
  FUZZ_CHECK(wellFormed(text), "%lld printed as [%s]", static_cast<long long>(d.count()), text.c_str());
  const auto back = parseDuration(text);
  FUZZ_CHECK(back && *back == d, "%lld printed as [%s] parses as %lld", static_cast<long long>(d.count()), text.c_str(),
             back ? static_cast<long long>(back->count()) : -1LL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    roundTrip(Duration(n));
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseDuration(text);
  const auto reading = readDuration(text);
  const int textLength = static_cast<int>(text.size());
  if (reading) {
    const long double slack = reading->parts + 1;
    const long double limit = reading->nanos < 0 ? 9223372036854775808.0L : 9223372036854775807.0L;
    if (parsed) {
      // Truncation takes the count towards zero.
      const long double got = std::fabs(static_cast<long double>(parsed->count())), want = std::fabs(reading->nanos);
      FUZZ_CHECK(got <= want + 1 && got >= want - slack && (parsed->count() < 0) == (reading->nanos < 0 && got > 0),
                 "[%.*s] parses as %lld, not %.1Lf", textLength, text.data(), static_cast<long long>(parsed->count()),
                 reading->nanos);
    } else {
      FUZZ_CHECK(std::fabs(reading->nanos) > limit - slack, "[%.*s] is refused, but stands for %.1Lf ns", textLength,
                 text.data(), reading->nanos);
    }
  } else {
    FUZZ_CHECK(!parsed, "[%.*s] parses, but is no duration", textLength, text.data());
  }
  if (parsed) {
    roundTrip(*parsed);
  } else {
    const std::string& e = parsed.error().text();
    FUZZ_CHECK(e.starts_with("time: invalid duration \"") || e.starts_with("time: missing unit in duration \"") ||
                   e.starts_with("time: unknown unit \""),
               "%s", e.c_str());
    FUZZ_CHECK(e.ends_with("\"" + std::string(text) + "\""), "%s", e.c_str());
  }
  return 0;
}
