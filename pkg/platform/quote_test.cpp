/*
 * Feeds tables of byte strings to the two quoting functions and compares whole results. Both
 * tables include overlong, surrogate and cut-short UTF-8, which one function shows as hex escapes
 * and the other replaces.
 */
#include "pkg/platform/quote.hpp"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

// The explicit length 5 keeps the bytes from the NUL onward, which a plain literal would lose. Raw
// strings spell out the expected backslashes; the row with valid UTF-8 uses an ordinary literal
// because it needs the real bytes.
TEST(QuoteText, EscapesWhatIsNotPrintableText) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0!", 5), R"("nul\x00!")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff!", R"("a\xff!")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82x", R"("\xe2\x82x")"},        // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

// 0x7f stays as it is, since JSON requires escapes only for control characters below 0x20.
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
    // Each row needs an empty string, because the function appends to what is there.
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace orv::platform
