/*
 * Turns the pid file into a gauge that says whether the tunnel's process runs. At each tick check
 * reads the file, passes its lines through parsePid and looks each pid up in the process table,
 * keeping a verdict that later lines overwrite. The gauge is written at the end, so an early
 * return for a shortage leaves it alone. The checker moves into the monitor's thread and keeps its
 * state there from tick to tick.
 */
#include "pkg/monitoring/processes/ssh_tunnel.hpp"

#include <cerrno>
#include <charconv>
#include <string>

#include "pkg/log/logger.hpp"
#include "pkg/monitoring/processes/line_reader.hpp"
#include "pkg/platform/text.hpp"

namespace orv::processes {

monitorSSHTunnelMetrics setupSSH(metrics::Registry& registry) {
  return {.TunnelStatus = metrics::MustRegisterGauge(registry, kTunnelGaugeName, kTunnelGaugeHelp)};
}

// Checks the form by hand, then converts. "+0100" gives 100 and "-100" gives -100, while "+-1" is
// refused because a sign is left after the first is dropped.
std::optional<int64_t> parsePid(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.starts_with('-') ? text : digits;
  int64_t pid = 0;
  // The digits are already checked, so what fails here is a number out of range, such as
  // 9223372036854775808.
  if (std::from_chars(number.data(), number.data() + number.size(), pid).ec != std::errc()) return std::nullopt;
  return pid;
}

TunnelChecker::TunnelChecker(const TunnelOptions& options)
    : pidFile_(options.pidFile),
      procs_(options.procRoot),
      files_(options.readFile),
      readBudget_(options.readBudget),
      logFd_(options.logFd) {}

void TunnelChecker::shortage(const platform::Error& cause) {
  if (shortageTold_) return;
  shortageTold_ = true;
  log::BareLine(logFd_, "SSH tunnel not checked, the agent itself is short of resources (the gauge keeps its value): ",
                cause.text(), "");
}

void TunnelChecker::check(const monitorSSHTunnelMetrics& m) {
  auto file = files_.read(pidFile_, kMaxPidFileRead, readBudget_);
  // Tested before the general failure, which would set the gauge to 0 for a fault that is not the
  // tunnel's.
  if (!file && platform::isResourceShortage(file.error().code())) return shortage(file.error());
  if (!file) {
    shortageTold_ = false;
    log::BareLine(logFd_, "Failed to open SSH pidfile");
    // A FIFO, a device or a directory in the file's place, a read without
    // an answer: the tunnel cannot be seen, as with no file at all.
    if (file.error().code() != ENOENT) log::BareLine(logFd_, "SSH pidfile not read: ", file.error().text(), "");
    m.TunnelStatus->Set(0);
    return;
  }
  // Each line decides anew and the last one stands; the gauge is set once,
  // so a tick cut short by a shortage leaves it as it was.
  std::optional<double> verdict;
  size_t failures = 0;
  // Failures past the logging limit are still counted and still set the verdict to 0; only their
  // log line is dropped.
  auto failed = [&](std::string_view prefix, std::string_view text, std::string_view suffix) {
    if (++failures <= kLoggedPidLineFailures) log::BareLine(logFd_, prefix, text, suffix);
    verdict = 0;
  };
  LineReader lines(file->bytes, kMaxPidLine, file->whole);
  size_t taken = 0;
  std::optional<std::string_view> line;
  // The next line is fetched before the count is tested. After 1000 lines a 1001st therefore stays
  // in `line` and tells the code below that lines were left over; a file of exactly 1000 leaves it
  // empty.
  for (; (line = lines.next()) && taken < kMaxPidLines; ++taken) {
    const std::string_view text = platform::trimSpace(*line);
    const auto pid = parsePid(text);
    if (!pid) {
      failed("Failed to parse ", text, " as pid");
      continue;
    }
    const auto process = procs_.Find(*pid);
    // Drops the verdict reached so far, though failures already logged in this tick stay in the
    // log.
    if (!process && platform::isResourceShortage(process.error().code())) return shortage(process.error());
    // A zombie's tunnel has ended as surely as a reaped one.
    if (!process || !*process || !(*process)->running()) {
      failed("SSH Tunnel pid found, but no process with that pid", "", "");
      continue;
    }
    // Overrides an earlier failure: "300\n100\n" with only 100 running ends at 1, and the reverse
    // order at 0.
    verdict = 1;
  }
  // Reached only when no lookup in this tick hit a shortage, so the next shortage is logged again.
  shortageTold_ = false;
  if (failures > kLoggedPidLineFailures) {
    const size_t more = failures - kLoggedPidLineFailures;
    log::BareLine(logFd_, "SSH pidfile: ", std::to_string(more),
                  more == 1 ? " more line failed this tick (not logged)" : " more lines failed this tick (not logged)");
  }
  if (line) {
    const std::string most = std::to_string(kMaxPidLines);
    log::BareLine(logFd_, "SSH pidfile holds more than " + most + " lines: the lines after its first ", most,
                  " are not read");
  } else if (lines.endedAtCut()) {
    const std::string most = std::to_string(kMaxPidFileRead >> 20) + " MiB";
    log::BareLine(logFd_, "SSH pidfile is larger than " + most + ": the lines after its first ", most, " are not read");
  }
  // An empty file, or one whose first line is too long, gives no verdict, and the gauge keeps its
  // value.
  if (verdict) m.TunnelStatus->Set(*verdict);
}

void watchSSHTunnel(const monitorSSHTunnelMetrics& m, platform::Ticker& timer, TunnelChecker& checker,
                    std::stop_token stop) {
  while (timer.wait(stop)) checker.check(m);
}

std::jthread MonitorSSHTunnel(platform::Duration pollInterval, metrics::Registry& registry,
                              const TunnelOptions& options) {
  auto m = setupSSH(registry);
  platform::Ticker timer(pollInterval, *options.clock);
  // The lambda is mutable because ticking and checking change the captured timer and checker. A
  // stop is noticed only in the timer's wait, so a check under way finishes first.
  return std::jthread([m, timer, checker = TunnelChecker(options)](std::stop_token stop) mutable {
    watchSSHTunnel(m, timer, checker, stop);
  });
}

}  // namespace orv::processes
