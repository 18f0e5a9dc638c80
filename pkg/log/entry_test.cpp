/*
 * Checks the helpers that write time and caller against exact expected text, one table of cases
 * per test. Each case starts from an empty string, so the comparison covers everything the helper
 * appended.
 */
#include "pkg/log/entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test/support/env.hpp"

namespace orv::log {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using testsupport::ScopedTz;

// The cases cover zero, a fraction too small for default notation to avoid an exponent, a negative
// time, and values with more digits than a double keeps, where the last ones are rounded away.
TEST(Encoding, EpochSecondsAreShortestPlainDecimals) {
  const struct {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "0.000000001"},
      {1'500'000'000, "1.5"},
      {1'700'000'000'000'000'000, "1700000000"},
      {1'700'000'000'123'456'789, "1700000000.1234567"},
      {-1'500'000'000, "-1.5"},
      {INT64_MAX, "9223372036.854776"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendEpochSeconds(out, TimePoint(std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(out, c.want) << c.nanos;
  }
}

// The last two cases differ only in a leading slash, which must survive when it is the only one.
TEST(Encoding, CallerIsTheLastTwoPathElements) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/main/pkg/monitoring/displays/detect.cpp", "displays/detect.cpp:42"},
      {"displays/detect.cpp", "displays/detect.cpp:42"},
      {"detect.cpp", "detect.cpp:42"},
      {"/detect.cpp", "/detect.cpp:42"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendCaller(out, c.file, 42);
    EXPECT_EQ(out, c.want);
  }
}

// POSIX TZ offsets count westward, so AEST-10 is printed as +1000 and NST+3:30 as -0330. The
// 123999999 ns case shows that milliseconds are cut, not rounded.
TEST(Encoding, LocalTimeHasMillisecondsAndZoneOffset) {
  const struct {
    const char* tz;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 1'700'000'000'123'999'999, "2023-11-14T22:13:20.123Z"},
      {"AEST-10", 1'700'000'000'000'000'000, "2023-11-15T08:13:20.000+1000"},
      {"NST+3:30", 1'700'000'000'999'000'000, "2023-11-14T18:43:20.999-0330"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    std::string out;
    detail::appendLocalTime(out, TimePoint(std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

}  // namespace
}  // namespace orv::log
