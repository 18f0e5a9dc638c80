#include "pkg/monitoring/processes/ssh_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "pkg/log/logger.hpp"
#include "pkg/monitoring/processes/line_reader.hpp"
#include "pkg/platform/fd.hpp"
#include "pkg/platform/text.hpp"

namespace orv::processes {

using platform::Fd;

monitorSSHTunnelMetrics setupSSH(metrics::Registry& registry) {
  return {.TunnelStatus = metrics::MustRegisterGauge(registry, kTunnelGaugeName, kTunnelGaugeHelp)};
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
  LineReader lines(fd.get(), kMaxPidLine);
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

std::jthread MonitorSSHTunnel(platform::Duration pollInterval, metrics::Registry& registry,
                              const TunnelOptions& options) {
  auto m = setupSSH(registry);
  platform::Ticker timer(pollInterval, *options.clock);
  return std::jthread([m, timer, pidFile = options.pidFile, reader = ProcReader(options.procRoot),
                       logFd = options.logFd](std::stop_token stop) mutable {
    watchSSHTunnel(m, timer, pidFile, reader, stop, logFd);
  });
}

}  // namespace orv::processes
