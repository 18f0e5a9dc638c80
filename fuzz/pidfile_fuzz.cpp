// The tunnel's pid file: the line reader splits any content exactly as the
// pid-file rules say (line feed, a carriage return before it dropped, a last
// line without one, a line over the limit ending the reading), and each
// trimmed line parses as a pid exactly when it is a sign and decimal digits
// within a signed 64-bit integer.
//
// Input: one byte choosing the line limit (small ones reach the boundaries
// and make the reader refill its buffer), then the file's content.
#include <sys/mman.h>
#include <unistd.h>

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
#include "pkg/platform/fd.hpp"
#include "pkg/platform/text.hpp"

namespace {

using namespace orv;

std::vector<std::string_view> expectedLines(std::string_view content, size_t maxLine) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t lf = content.find('\n');
    if (lf == std::string_view::npos) {
      if (!content.empty() && content.size() <= maxLine) lines.push_back(content);
      return lines;
    }
    if (lf + 1 > maxLine) return lines;
    std::string_view line = content.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    content.remove_prefix(lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 0 stands for the real limit; 1 to 255 bytes otherwise.
  const size_t maxLine = data[0] == 0 ? processes::kMaxPidLine : data[0];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  const platform::Fd fd(memfd_create("pidfile", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  FUZZ_CHECK(platform::writeAll(fd.get(), content).has_value());
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);

  const auto want = expectedLines(content, maxLine);
  processes::LineReader reader(fd.get(), maxLine);
  size_t i = 0;
  while (const auto line = reader.next()) {
    FUZZ_CHECK(i < want.size(), "line %zu beyond the %zu expected", i, want.size());
    FUZZ_CHECK(*line == want[i], "line %zu differs", i);
    const std::string_view text = platform::trimSpace(*line);
    FUZZ_CHECK(text == orv::fuzz::trimAsciiSpace(*line));
    FUZZ_CHECK(processes::parsePid(text) == orv::fuzz::decimalInt64(text, /*plusAllowed=*/true), "[%.*s]",
               static_cast<int>(text.size()), text.data());
    ++i;
  }
  FUZZ_CHECK(i == want.size(), "%zu lines, %zu expected", i, want.size());
  FUZZ_CHECK(!reader.next(), "a line after the end");
  return 0;
}
