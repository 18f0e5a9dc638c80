#include "pkg/platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv::platform {
namespace {

TEST(TrimSpace, TrimsAsciiWhiteSpaceAtBothEnds) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {" \t\n\v\f\ra b\t c \t\n\v\f\r", "a b\t c"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},  // NUL is not space
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},          // nor is U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "[" << c.in << "]";
}

TEST(Utf8Length, ValidSequenceAtTheStartOrZero) {
  const struct {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"a", 0},  // ASCII is for the caller to handle
      {"\xc2\x80", 2},
      {"\xc3\xa9tc", 2},
      {"\xdf\xbf", 2},
      {"\xe0\xa0\x80", 3},
      {"\xe2\x82\xac", 3},
      {"\xed\x9f\xbf", 3},  // the last code point before the surrogates
      {"\xef\xbf\xbd", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf0\x9f\x98\x80!", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\x80", 0},              // stray continuation
      {"\xbf\x80", 0},
      {"\xc0\x80", 0},  // overlong
      {"\xc1\xbf", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xed\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"\xe2\x82", 0},   // cut short at the end
      {"\xe2\x82x", 0},  // cut short by ASCII
      {"\xf0\x9f\x98", 0},
      {"\xc3\xc3\xa9", 0},  // a lead byte where a continuation belongs
  };
  for (const auto& c : cases) {
    std::string shown;
    for (unsigned char b : c.in) shown += std::to_string(b) + " ";
    EXPECT_EQ(utf8Length(c.in), c.want) << shown;
  }
}

}  // namespace
}  // namespace orv::platform
