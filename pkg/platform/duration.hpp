#pragma once
// Durations as a signed 64-bit count of nanoseconds, written and read in
// the "1h2m3.5s" notation: numbers each followed by a unit (ns, us, µs, ms,
// s, m, h), an optional sign, or "0".

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/platform/error.hpp"

namespace orv::platform {

using Duration = std::chrono::nanoseconds;

// Parses "300ms", "-1.5h", "2h45m", "0". Overflow of the nanosecond count
// is an error.
Result<Duration> parseDuration(std::string_view text);

// The shortest text form: "0s", "1.5s", "5ms", "1m30s", "1h0m0s".
std::string formatDuration(Duration d);

}  // namespace orv::platform
