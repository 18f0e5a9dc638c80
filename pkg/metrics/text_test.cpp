/*
 * Pins the text output byte for byte: first single numbers through FormatValue, then whole bodies
 * through Encode with Format::kText. A change in spacing, line order or number notation shows up
 * here as a failure.
 */
#include "pkg/metrics/text.hpp"

#include "pkg/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::metrics {
namespace {

TEST(FormatValue, MatchesTheExpositionRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs 999999 and 1e6, and 0.0001 and 0.00001, sit on either side of the two limits between
  // plain and scientific notation. 1234567 also checks that digits are kept, not rounded, in
  // scientific form.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {3, "3"},
      {2, "2"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {123456.5, "123456.5"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(TextEncoding, WritesTheNineLineExample) {
  std::vector<MetricFamily> families = {
      {"vaz_cefclient_processes", "The number of cefclient processes running on this player", 2},
      {"vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel", 1},
      {"vaz_stuck_on_colour", "The number of times dmp is stuck on a colour", 0},
  };
  // The families are passed in name order already, so this checks the layout of the lines and not
  // any sorting.
  EXPECT_EQ(Encode(Format::kText, families),
            "# HELP vaz_cefclient_processes The number of cefclient processes running on this player\n"
            "# TYPE vaz_cefclient_processes gauge\n"
            "vaz_cefclient_processes 2\n"
            "# HELP vaz_ssh_tunnel_status The status of the VAZ SSH tunnel\n"
            "# TYPE vaz_ssh_tunnel_status gauge\n"
            "vaz_ssh_tunnel_status 1\n"
            "# HELP vaz_stuck_on_colour The number of times dmp is stuck on a colour\n"
            "# TYPE vaz_stuck_on_colour gauge\n"
            "vaz_stuck_on_colour 0\n");
}

TEST(TextEncoding, EscapesHelpAndKeepsEmptyHelp) {
  // The help holds one backslash and one real newline; the output has two backslashes, then a
  // backslash and an "n", while the quotes stay as they are. An empty help still leaves the blank
  // after the name.
  EXPECT_EQ(Encode(Format::kText, {{"a", "back\\slash\nnew \"line\"", 1e6}, {"b", "", -0.0}}),
            "# HELP a back\\\\slash\\nnew \"line\"\n# TYPE a gauge\na 1e+06\n"
            "# HELP b \n# TYPE b gauge\nb 0\n");
  // No families means an empty body, without even a newline.
  EXPECT_EQ(Encode(Format::kText, {}), "");
}

}  // namespace
}  // namespace orv::metrics
