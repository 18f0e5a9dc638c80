#include "test/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orv::testsupport {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

// posix_spawnp of `argv`, with `fileActions`; -1 on failure.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions, char** env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), env) != 0) return -1;
  return pid;
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extraArgs,
                       const std::string& user) {
  // A server of another user cannot create the socket directory itself.
  if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    error_ = "pipe: " + platform::errnoText(errno);
    return;
  }
  std::vector<std::string> args;
  if (!user.empty()) {
    args = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
  }
  for (const char* a : {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0"}) {
    args.push_back(a);
  }
  args.push_back(screen);
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_ = spawn(args, &actions, environ);
  posix_spawn_file_actions_destroy(&actions);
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
  if (error_.empty() && number.empty()) error_ = "Xvfb reported no display";
  if (!error_.empty()) {
    signal(SIGKILL);
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { signal(SIGKILL); }

void XvfbServer::signal(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  if (sig == SIGKILL) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

bool XvfbServer::run(const std::vector<std::string>& command) const {
  std::vector<std::string> env{"DISPLAY=" + display_, "PATH=/usr/local/bin:/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{command};
  args.insert(args.begin() + 1, {"-display", display_});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn(args, &actions, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

std::vector<ShmSegment> segmentsOf(pid_t creator) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  std::vector<ShmSegment> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key, size, lpid;
    std::string perms;
    ShmSegment s;
    unsigned gid, cgid;
    fields >> key >> s.id >> perms >> size >> s.creator >> lpid >> s.attached >> s.uid >> gid >> s.creatorUid >> cgid;
    s.perms = static_cast<unsigned>(std::stoul(perms, nullptr, 8)) & 0777;
    if (s.creator == creator) out.push_back(s);
  }
  return out;
}

std::vector<ShmSegment> ownSegments() { return segmentsOf(::getpid()); }

x11::ImageData imageOf(std::span<const uint8_t> bytes) {
  auto image = x11::ImageData::allocate(bytes.size());
  if (!image) throw std::runtime_error(image.error().text());
  if (!bytes.empty()) std::memcpy(image->data(), bytes.data(), bytes.size());
  return std::move(*image);
}

}  // namespace orv::testsupport
