#include "pkg/platform/quote.hpp"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

TEST(AppendJsonString, EscapesAndReplacesInvalidUtf8) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\t\tn\nr\r", R"("q\"b\\t\tn\nr\r")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD is kept
      {"a\xff!", R"("a\ufffd!")"},                            // never a lead byte
      {"\x80", R"("\ufffd")"},                                // stray continuation
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut short by ASCII
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace orv::platform
