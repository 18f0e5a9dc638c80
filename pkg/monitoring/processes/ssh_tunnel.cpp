#include "pkg/monitoring/processes/ssh_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "pkg/log/logger.hpp"
#include "pkg/platform/fd.hpp"
#include "pkg/platform/text.hpp"

namespace orv::processes {
namespace {

using platform::Fd;

// Splits a file into lines as the pid file's rules have them. Its buffer
// holds one line of the longest allowed length and its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kMaxPidLine + 1) {}

  // The next line without its line feed and a carriage return just before
  // it. Nothing at the end of the file, at a line that is too long and at a
  // read error; the caller stops at the first nothing.
  std::optional<std::string_view> next() {
    for (;;) {
      const char* begin = buf_.data() + start_;
      const size_t held = end_ - start_;
      if (const void* lf = std::memchr(begin, '\n', held)) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - begin);
        if (len + 1 > kMaxPidLine) return std::nullopt;
        start_ += len + 1;
        std::string_view line(begin, len);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
      }
      if (eof_) {
        if (held == 0 || held > kMaxPidLine) return std::nullopt;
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

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

monitorSSHTunnelMetrics setupSSH(metrics::Registry& registry) {
  return {.TunnelStatus =
              metrics::MustRegisterGauge(registry, "vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel")};
}

std::optional<int64_t> parsePid(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.starts_with('-') ? text : digits;
  int64_t pid = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), pid).ec != std::errc()) return std::nullopt;
  return pid;
}

void checkSSHTunnel(const monitorSSHTunnelMetrics& m, const std::string& pidFile, ProcReader& reader, int logFd) {
  // Non-blocking, so that a FIFO in the file's place cannot stall the tick.
  const Fd fd(::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    log::BareLine(logFd, "Failed to open SSH pidfile");
    m.TunnelStatus->Set(0);
    return;
  }
  LineReader lines(fd.get());
  while (const auto line = lines.next()) {
    const std::string_view text = platform::trimSpace(*line);
    const auto pid = parsePid(text);
    if (!pid) {
      log::BareLine(logFd, "Failed to parse ", text, " as pid");
      m.TunnelStatus->Set(0);
      continue;
    }
    // A zombie's tunnel has ended as surely as a reaped one.
    const auto process = reader.Find(*pid);
    if (!process || !*process || !(*process)->running()) {
      log::BareLine(logFd, "SSH Tunnel pid found, but no process with that pid");
      m.TunnelStatus->Set(0);
      continue;
    }
    m.TunnelStatus->Set(1);
  }
}

void watchSSHTunnel(const monitorSSHTunnelMetrics& m, platform::Ticker& timer, const std::string& pidFile,
                    ProcReader& reader, std::stop_token stop, int logFd) {
  while (timer.wait(stop)) checkSSHTunnel(m, pidFile, reader, logFd);
}

std::jthread MonitorSSHTunnel(platform::Duration pollInterval, metrics::Registry& registry, std::string pidFile,
                              std::string procRoot, int logFd) {
  auto m = setupSSH(registry);
  platform::Ticker timer(pollInterval);
  return std::jthread([m, timer, pidFile = std::move(pidFile), reader = ProcReader(std::move(procRoot)),
                       logFd](std::stop_token stop) mutable { watchSSHTunnel(m, timer, pidFile, reader, stop, logFd); });
}

}  // namespace orv::processes
