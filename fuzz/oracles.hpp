#pragma once
// Readings of inputs written apart from the code under test, for the fuzz
// targets to hold its results against.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::fuzz {

// A decimal integer within int64: an optional "-" (and "+" where
// `plusAllowed`), then digits only.
inline std::optional<int64_t> decimalInt64(std::string_view s, bool plusAllowed) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || (plusAllowed && s[0] == '+'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128{1} << 63)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// `s` without the white space of the C locale (space, \t, \n, \v, \f, \r)
// at either end.
inline std::string_view trimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace orv::fuzz
