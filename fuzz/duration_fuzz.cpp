// Durations: the printer's text parses back to the very same count of
// nanoseconds, for every count; a text that parses prints as a text that
// parses to the same count; a refused text gets one of the parser's errors.
//
// Input: the first 8 bytes are a count of nanoseconds; the whole input is
// also parsed as a text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

void roundTrip(Duration d) {
  const std::string text = formatDuration(d);
  FUZZ_CHECK(wellFormed(text), "%lld printed as [%s]", static_cast<long long>(d.count()), text.c_str());
  const auto back = parseDuration(text);
  FUZZ_CHECK(back && *back == d, "%lld printed as [%s] parses as %lld", static_cast<long long>(d.count()),
             text.c_str(), back ? static_cast<long long>(back->count()) : -1LL);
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
