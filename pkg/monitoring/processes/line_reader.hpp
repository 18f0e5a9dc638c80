#pragma once
// The pid file's lines, split from what was read of it. Internal to the
// package (the tunnel monitor and its fuzz target use it).

#include <cstddef>
#include <optional>
#include <string_view>

namespace orv::processes {

// Splits `content` into lines: a line ends at a line feed, a carriage
// return just before it is dropped, and a last line without a line feed
// still counts. A line longer than `maxLine` with its line feed (a last
// line: longer than `maxLine`) ends the reading; so does a last line
// without a line feed when `content` is cut short (`whole` false), as it
// may go on past the cut. Not thread-safe.
class LineReader {
 public:
  LineReader(std::string_view content, size_t maxLine, bool whole = true);

  // The next line, a view into the content. Nothing at the end and at a
  // line that ends the reading; the caller stops at the first nothing.
  std::optional<std::string_view> next();

  // Whether the reading ended at the cut of content cut short.
  bool endedAtCut() const { return endedAtCut_; }

 private:
  std::string_view rest_;
  size_t maxLine_;
  bool whole_;
  bool ended_ = false;
  bool endedAtCut_ = false;
};

}  // namespace orv::processes
