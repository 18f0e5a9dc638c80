#pragma once
// The pid file's lines, read from a descriptor. Internal to the package
// (the tunnel monitor and its fuzz target use it).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace orv::processes {

// Splits what `fd` holds into lines: a line ends at a line feed, a carriage
// return just before it is dropped, and a last line without a line feed
// still counts. A line longer than `maxLine` with its line feed (a last
// line: longer than `maxLine`) ends the reading. Not thread-safe.
class LineReader {
 public:
  LineReader(int fd, size_t maxLine);

  // The next line, valid until the next call. Nothing at the end of the
  // file, at a line that is too long and at a read error; the caller stops
  // at the first nothing.
  std::optional<std::string_view> next();

 private:
  int fd_;
  size_t maxLine_;
  std::vector<char> buf_;  // one line of the longest length and its line feed
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace orv::processes
