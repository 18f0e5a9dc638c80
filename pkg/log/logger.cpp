/*
 * Assembles a diagnostic line completely in memory and then passes it to platform::writeNoWait in
 * a single call. StdLogger::print puts the header in front and fatal goes through print before
 * exiting, while BareLine writes no header.
 */
#include "pkg/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pkg/platform/nowait.hpp"

namespace orv::log {

std::string StdLogger::header(const std::source_location& where) const {
  // The flags are read once, so a setFlags call from another thread cannot change them halfway
  // through a header.
  const int flags = this->flags();
  std::string out;
  if (flags & (kDate | kTime)) {
    // One clock reading serves both date and time, so they agree across midnight.
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    if (flags & kDate) {
      out += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    if (flags & kTime) out += fmt::format("{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (flags & kShortFile) {
    std::string_view file = where.file_name();
    unsigned line = where.line();
    if (file.empty()) {
      file = "???";
      line = 0;
    } else if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    out += fmt::format("{}:{}: ", file, line);
  }
  return out;
}

void StdLogger::print(std::string_view message, std::source_location where) {
  std::string line = header(where);
  line += message;
  // The empty test must come first, because back() on an empty view is undefined. A message that
  // already ends in a line feed gets no second one.
  if (message.empty() || message.back() != '\n') line += '\n';
  // A line that cannot be written now is lost; the caller goes on.
  (void)platform::writeNoWait(fd_, line);
}

void StdLogger::fatal(std::string_view message, std::source_location where) {
  print(message, where);
  // _Exit runs no atexit handlers or static destructors.
  std::_Exit(1);
}

StdLogger& Std() {
  static StdLogger logger(STDERR_FILENO);
  return logger;
}

void BareLine(int fd, std::string_view text) { BareLine(fd, text, {}, {}); }

void BareLine(int fd, std::string_view prefix, std::string_view inserted, std::string_view suffix) {
  std::string line;
  line.reserve(prefix.size() + inserted.size() + suffix.size() + 1);
  ((line += prefix) += inserted) += suffix;
  line += '\n';
  // A line that cannot be written now is lost; the caller goes on.
  (void)platform::writeNoWait(fd, line);
}

}  // namespace orv::log
