// The tunnel's pid file: the line reader splits any content exactly as the
// pid-file rules say (line feed, a carriage return before it dropped, a last
// line without one, a line over the limit ending the reading), also when the
// content is cut short (a last line without a line feed then ends the
// reading, and says so), and each trimmed line parses as a pid exactly when
// it is a sign and decimal digits within a signed 64-bit integer.
//
// Input: one byte choosing the line limit (small ones reach the boundaries),
// then the file's content.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/oracles.hpp"
#include "pkg/monitoring/processes/line_reader.hpp"
#include "pkg/monitoring/processes/ssh_tunnel.hpp"
#include "pkg/platform/text.hpp"

namespace {

using namespace orv;

struct Expected {
  std::vector<std::string_view> lines;
  bool endedAtCut = false;
};

Expected expectedLines(std::string_view content, size_t maxLine, bool whole) {
  Expected out;
  auto& lines = out.lines;
  for (;;) {
    const size_t lf = content.find('\n');
    if (lf == std::string_view::npos) {
      // The rest: nothing, a line too long whatever follows it, or a last
      // line, which content cut short may not have whole.
      if (content.empty()) {
        out.endedAtCut = !whole;
      } else if (content.size() <= maxLine) {
        if (whole) lines.push_back(content);
        out.endedAtCut = !whole;
      }
      return out;
    }
    if (lf + 1 > maxLine) return out;
    std::string_view line = content.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    content.remove_prefix(lf + 1);
  }
}

void checkReader(std::string_view content, size_t maxLine, bool whole) {
  const Expected want = expectedLines(content, maxLine, whole);
  processes::LineReader reader(content, maxLine, whole);
  size_t i = 0;
  while (const auto line = reader.next()) {
    FUZZ_CHECK(i < want.lines.size(), "line %zu beyond the %zu expected", i, want.lines.size());
    FUZZ_CHECK(*line == want.lines[i], "line %zu differs", i);
    FUZZ_CHECK(line->data() >= content.data() && line->data() + line->size() <= content.data() + content.size());
    const std::string_view text = platform::trimSpace(*line);
    FUZZ_CHECK(text == orv::fuzz::trimAsciiSpace(*line));
    FUZZ_CHECK(processes::parsePid(text) == orv::fuzz::decimalInt64(text, /*plusAllowed=*/true), "[%.*s]",
               static_cast<int>(text.size()), text.data());
    ++i;
  }
  FUZZ_CHECK(i == want.lines.size(), "%zu lines, %zu expected", i, want.lines.size());
  FUZZ_CHECK(reader.endedAtCut() == want.endedAtCut, "ended at the cut: %d, expected %d", reader.endedAtCut(),
             want.endedAtCut);
  FUZZ_CHECK(!reader.next(), "a line after the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 0 stands for the real limit; 1 to 255 bytes otherwise.
  const size_t maxLine = data[0] == 0 ? processes::kMaxPidLine : data[0];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The same bytes as a whole file, and as the first part of a longer one.
  checkReader(content, maxLine, true);
  checkReader(content, maxLine, false);
  return 0;
}
