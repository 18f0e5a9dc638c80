/*
 * Consumes the content from the front, handing out one view per line, until an end that then holds
 * for good.
 */
#include "pkg/monitoring/processes/line_reader.hpp"

#include <utility>

namespace orv::processes {

LineReader::LineReader(std::string_view content, size_t maxLine, bool whole)
    : rest_(content), maxLine_(maxLine), whole_(whole) {}

std::optional<std::string_view> LineReader::next() {
  if (ended_) return std::nullopt;
  auto end = [this](bool atCut) -> std::optional<std::string_view> {
    ended_ = true;
    endedAtCut_ = atCut;
    return std::nullopt;
  };
  if (rest_.empty()) return end(!whole_);
  const size_t lf = rest_.find('\n');
  if (lf == std::string_view::npos) {
    // Tested before the cut, so an overlong tail ends the reading without setting endedAtCut_.
    if (rest_.size() > maxLine_) return end(false);
    if (!whole_) return end(true);
    return std::exchange(rest_, {});
  }
  // With maxLine_ 4, "abc" plus its line feed passes and "abcd" plus one does not.
  if (lf + 1 > maxLine_) return end(false);
  std::string_view line = rest_.substr(0, lf);
  rest_.remove_prefix(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace orv::processes
