// The soak's probes of the running agent, each until SIGTERM or SIGINT, then
// one summary line of name=value pairs on standard output:
//   soak_probe read-file FILE      open, read and parse the metrics file in a
//                                  tight loop: reads, missing, partial,
//                                  unparsable (each bad read's text to stderr)
//   soak_probe hold PORT N         N kept-alive connections, one scrape each,
//                                  then idle; at the end one more scrape on
//                                  each: held, answered_at_end
//   soak_probe slow PORT           again and again half a request header, then
//                                  wait for the server to close: cycles,
//                                  answered (must stay 0), max_wait_ms
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "test/support/http_client.hpp"

namespace {

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

// The agent's families, in order, each a HELP, a TYPE and a sample line.
constexpr std::string_view kNames[] = {"vaz_cefclient_processes",
                                       "vaz_display_last_check_timestamp_seconds",
                                       "vaz_screen_blank_after_seconds",
                                       "vaz_screen_blanked",
                                       "vaz_screen_unchanged_seconds",
                                       "vaz_ssh_tunnel_status",
                                       "vaz_stuck_on_colour"};

bool isNumber(std::string_view s) {
  double v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "" for a whole, well-formed file; else what is wrong with it.
std::string checkFile(std::string_view text) {
  if (text.empty()) return "empty";
  if (!text.ends_with('\n')) return "no line feed at the end";
  size_t line = 0;
  for (std::string_view name : kNames) {
    for (int kind = 0; kind < 3; ++kind, ++line) {
      const size_t lf = text.find('\n');
      if (lf == std::string_view::npos) return "cut short at line " + std::to_string(line + 1);
      const std::string_view l = text.substr(0, lf);
      text.remove_prefix(lf + 1);
      const std::string want = kind == 0   ? "# HELP " + std::string(name) + " "
                               : kind == 1 ? "# TYPE " + std::string(name) + " gauge"
                                           : std::string(name) + " ";
      if (kind == 1 ? l != want : !l.starts_with(want)) return "line " + std::to_string(line + 1);
      if (kind == 2 && !isNumber(l.substr(want.size()))) return "value on line " + std::to_string(line + 1);
    }
  }
  return text.empty() ? "" : "more families than the agent's";
}

int readFile(const char* path) {
  long reads = 0, missing = 0, partial = 0, unparsable = 0;
  std::string text;
  char buf[8192];
  while (!stopping) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++missing;
      continue;
    }
    text.clear();
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ++reads;
    if (const std::string what = checkFile(text); !what.empty()) {
      // A file that ends early is partial; one that is whole but wrong is unparsable.
      (what == "empty" || what.starts_with("cut short") || what == "no line feed at the end" ? partial : unparsable)++;
      std::fprintf(stderr, "bad read (%s): [%s]\n", what.c_str(), text.c_str());
    }
  }
  std::printf("reads=%ld missing=%ld partial=%ld unparsable=%ld\n", reads, missing, partial, unparsable);
  return 0;
}

// One scrape on a kept-alive connection: a 200 and the whole body.
bool scrape(int fd) {
  static constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) return false;
  const auto answer = orv::testsupport::readResponse(fd);
  return answer && answer->starts_with("HTTP/1.1 200 ");
}

int hold(uint16_t port, int n) {
  std::vector<int> fds;
  int firstFailed = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = orv::testsupport::connectLoopback(port);
    if (fd < 0 || !scrape(fd)) {
      ++firstFailed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("held=%zu\n", fds.size());
  std::fflush(stdout);
  while (!stopping) ::poll(nullptr, 0, 200);
  int answered = 0;
  for (int fd : fds) answered += scrape(fd) ? 1 : 0;
  std::printf("held=%zu failed_at_start=%d answered_at_end=%d\n", fds.size(), firstFailed, answered);
  return 0;
}

int slow(uint16_t port) {
  using Clock = std::chrono::steady_clock;
  long cycles = 0, answered = 0, refused = 0;
  long long maxWaitMs = 0;
  while (!stopping) {
    const int fd = orv::testsupport::connectLoopback(port);
    if (fd < 0) {
      ++refused;
      ::usleep(100'000);
      continue;
    }
    static constexpr std::string_view kHalf = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nAccept-Enc";
    (void)::send(fd, kHalf.data(), kHalf.size(), MSG_NOSIGNAL);
    const auto start = Clock::now();
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ++answered;
    if (n < 0 && errno == EINTR && stopping) {
      ::close(fd);
      break;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    maxWaitMs = std::max<long long>(maxWaitMs, waited);
    ++cycles;
    ::close(fd);
  }
  std::printf("cycles=%ld answered=%ld refused=%ld max_wait_ms=%lld\n", cycles, answered, refused, maxWaitMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: a blocked recv returns
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "read-file" && argc == 3) return readFile(argv[2]);
  if (mode == "hold" && argc == 4) return hold(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (mode == "slow" && argc == 3) return slow(static_cast<uint16_t>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: %s read-file FILE | hold PORT N | slow PORT\n", argv[0]);
  return 2;
}
