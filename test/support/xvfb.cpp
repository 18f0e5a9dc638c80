/*
 * Starts an Xvfb process for a test, learns its display number through a pipe, and kills and reaps
 * it on destruction. The constructor doesn't throw for a failed start: it leaves a reason in
 * error_, so callers check that before they use display_, which run() and clientOptions() pass to
 * clients. The free functions open a connection with its extensions set up, check captured pixels,
 * build images and read the kernel's table of shared-memory segments.
 */
#include "test/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test/support/process.hpp"

namespace orv::testsupport {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

}  // namespace

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extraArgs, const std::string& user) {
  // A server of another user cannot create the socket directory itself.
  if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
  // Close-on-exec keeps stray copies of the write end out of other children; one left open would
  // hold back the end-of-file that shows the server has died.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    error_ = "pipe: " + platform::errnoText(errno);
    return;
  }
  std::vector<std::string> args;
  // setpriv replaces itself with the command that follows, so pid_ is still the server's and
  // descriptor 3 stays open for -displayfd.
  if (!user.empty()) {
    args = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
  }
  for (const char* a : {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0"}) {
    args.push_back(a);
  }
  args.push_back(screen);
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());

  pid_ = startProcess({.args = args, .fds = {{0, kDevNull}, {1, kDevNull}, {2, kDevNull}, {3, fds[1]}}});
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "cannot start Xvfb";
    return;
  }

  // The server writes its display number and a line feed once it listens.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string number;
  for (;;) {
    // Worked out anew on each pass, so the limit covers the whole report and not each byte.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      error_ = "Xvfb did not report a display";
      break;
    }
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "Xvfb ended before it reported a display";
      break;
    }
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // A bare line feed ends the loop without an error but gives no number.
  if (error_.empty() && number.empty()) error_ = "Xvfb reported no display";
  if (!error_.empty()) {
    signal(SIGKILL);
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { signal(SIGKILL); }

void XvfbServer::signal(int sig) {
  // kill() takes 0 and -1 as whole groups of processes, so an unset pid_ must not reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  // Clearing pid_ after the wait makes later calls do nothing, so the destructor can't hit a
  // reused process id.
  if (sig == SIGKILL) {
    waitExit(pid_);
    pid_ = -1;
  }
}

bool XvfbServer::run(const std::vector<std::string>& command) const {
  std::vector<std::string> args{command};
  // Goes right after the program name: {"xsetroot", "-solid", "red"} on :5 runs as xsetroot
  // -display :5 -solid red. The command must not be empty.
  args.insert(args.begin() + 1, {"-display", display_});
  return runProcess({.args = std::move(args),
                     .env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/local/bin:/usr/bin:/bin"},
                     .fds = {{1, kDevNull}}}) == 0;
}

x11::ClientOptions XvfbServer::clientOptions(x11::ClientOptions options) const {
  options.display = display_;
  options.authorityFile = "/dev/null";
  return options;
}

platform::Result<std::unique_ptr<x11::Conn>> connectWithExtensions(x11::XClient& client) {
  auto conn = client.NewConn();
  if (!conn) return std::unexpected(conn.error());
  if (auto r = client.InitSHM(**conn); !r) return std::unexpected(r.error());
  if (auto r = client.InitXinerama(**conn); !r) return std::unexpected(r.error());
  return conn;
}

bool allPixels(const x11::ImageData& image, uint8_t blue, uint8_t green, uint8_t red) {
  const auto b = image.bytes();
  // Steps by whole pixels: trailing bytes short of four are ignored, and an empty image gives
  // true.
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    if (b[i] != blue || b[i + 1] != green || b[i + 2] != red) return false;
  }
  return true;
}

std::vector<ShmSegment> segmentsOf(pid_t creator) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  std::vector<ShmSegment> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key, lpid;
    std::string perms;
    ShmSegment s;
    unsigned gid, cgid;
    fields >> key >> s.id >> perms >> s.size >> s.creator >> lpid >> s.attached >> s.uid >> gid >> s.creatorUid >> cgid;
    // The column is octal and can carry flags above the permission bits: "1600" becomes 0600.
    s.perms = static_cast<unsigned>(std::stoul(perms, nullptr, 8)) & 0777;
    if (s.creator == creator) out.push_back(s);
  }
  return out;
}

std::vector<ShmSegment> ownSegments() { return segmentsOf(::getpid()); }

x11::ImageData imageOf(std::span<const uint8_t> bytes) {
  auto image = x11::ImageData::allocate(bytes.size());
  if (!image) throw std::runtime_error(image.error().text());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(image->data(), bytes.data(), bytes.size());
  return std::move(*image);
}

}  // namespace orv::testsupport
