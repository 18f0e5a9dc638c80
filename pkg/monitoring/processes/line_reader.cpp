#include "pkg/monitoring/processes/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::processes {

LineReader::LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine), buf_(maxLine + 1) {}

std::optional<std::string_view> LineReader::next() {
  for (;;) {
    const char* begin = buf_.data() + start_;
    const size_t held = end_ - start_;
    if (const void* lf = std::memchr(begin, '\n', held)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      if (len + 1 > maxLine_) return std::nullopt;
      start_ += len + 1;
      std::string_view line(begin, len);
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
    if (eof_) {
      if (held == 0 || held > maxLine_) return std::nullopt;
      start_ = end_;
      return std::string_view(begin, held);
    }
    if (held == buf_.size()) return std::nullopt;
    std::memmove(buf_.data(), begin, held);
    start_ = 0;
    end_ = held;
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace orv::processes
