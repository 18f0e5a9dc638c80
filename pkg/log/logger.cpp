#include "pkg/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pkg/platform/fd.hpp"

namespace orv::log {
namespace {

std::mutex& bareMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string StdLogger::header(const std::source_location& where) const {
  const int flags = this->flags();
  std::string out;
  if (flags & (kDate | kTime)) {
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
  if (message.empty() || message.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  // A line that cannot be written is lost; the caller goes on.
  (void)platform::writeAll(fd_, line);
}

void StdLogger::fatal(std::string_view message, std::source_location where) {
  print(message, where);
  std::_Exit(1);
}

StdLogger& Std() {
  static StdLogger logger(STDERR_FILENO);
  return logger;
}

void BareLine(int fd, std::string_view text) { BareLine(fd, text, {}, {}); }

void BareLine(int fd, std::string_view prefix, std::string_view inserted, std::string_view suffix) {
  std::lock_guard lock(bareMutex());
  // A part that cannot be written is lost; the caller goes on.
  for (std::string_view part : {prefix, inserted, suffix, std::string_view("\n")}) {
    if (!part.empty()) (void)platform::writeAll(fd, part);
  }
}

}  // namespace orv::log
