#pragma once
// Helpers shared by the x11 and display-monitor tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/x11/x11shm.hpp"
#include "pkg/x11/xvfb.hpp"

namespace orv::x11::testing {

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Standard error of this process, into a file for a scope.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    restore();
    ::unlink(path_.c_str());
  }
  // What was written so far; ends the capture.
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_ = ::testing::TempDir() + "stderr." + std::to_string(::getpid()) + ".txt";
  int saved_ = -1;
};

// A connection to `server` with both extensions initialised; an empty
// authority file keeps the client quiet about a missing one.
inline std::unique_ptr<Conn> connectTo(XClient& client, const XvfbServer& server) {
  ScopedEnv display("DISPLAY", server.display());
  ScopedEnv auth("XAUTHORITY", "/dev/null");
  auto conn = client.NewConn();
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    return nullptr;
  }
  if (auto r = client.InitSHM(**conn); !r) ADD_FAILURE() << r.error().text();
  if (auto r = client.InitXinerama(**conn); !r) ADD_FAILURE() << r.error().text();
  return std::move(*conn);
}

// One line of /proc/sysvipc/shm.
struct ShmSegment {
  int id = 0;
  unsigned perms = 0;  // permission bits only
  pid_t creator = 0;
  unsigned attached = 0;
  uid_t uid = 0;
  uid_t creatorUid = 0;
};

// The system's shared-memory segments created by this process.
inline std::vector<ShmSegment> ownSegments() {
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
    if (s.creator == ::getpid()) out.push_back(s);
  }
  return out;
}

}  // namespace orv::x11::testing
