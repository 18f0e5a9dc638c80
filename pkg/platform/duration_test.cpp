/*
 * Checks parsing and formatting against separate tables of text and nanosecond counts. The parsing
 * tables have rows at both ends of the signed 64-bit range and just outside it.
 */
#include "pkg/platform/duration.hpp"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// The last row has 24 decimal places: its fraction is read as 1 over 10^24, far below a
// nanosecond, and is cut to zero rather than refused.
TEST(ParseDuration, AcceptsTheNotation) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"2h45m", 165min},
      {"-5s", -5s},
      {"+5s", 5s},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},
      {"1\xce\xbcs", 1us},
      {"1.000000001s", 1'000'000'001ns},
      {"100.00100s", 100'001ms},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"0.000000000000000000000001s", 0ns},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A sign counts only at the very front, and a number may lack its unit only when the text is 0, so
// "1h-1m" and "30" both fail.
TEST(ParseDuration, RefusesBadText) {
  for (const char* text :
       {"", "-", "s", "30", "1.5", ".s", "1x", "1S", "1 s", " 1s", "1s ", "--1s", "1h-1m", "9223372036854775808ns",
        "-9223372036854775809ns", "2562048h", "99999999999999999999s", "1e3s", "0x10s"}) {
    EXPECT_FALSE(parseDuration(text).has_value()) << '"' << text << '"';
  }
  // Parts that each fit, whose sum does not (2^64 would wrap to 0).
  for (const char* text : {"9223372036854775808ns9223372036854775808ns", "-9223372036854775808ns1ns"}) {
    EXPECT_FALSE(parseDuration(text).has_value()) << '"' << text << '"';
  }
}

// Zero minutes and seconds are kept below a larger unit, while trailing zeros of a fraction are
// dropped.
TEST(FormatDuration, WritesTheShortestForm) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {5ms, "5ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {30s, "30s"},
      {1h, "1h0m0s"},
      {-5ms, "-5ms"},
      {165min, "2h45m0s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace orv::platform
