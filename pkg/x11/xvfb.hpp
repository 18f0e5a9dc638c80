#pragma once
// An Xvfb server of a test's or benchmark's own, on the first free display
// (-displayfd), with XINERAMA, ended with its process when the object goes. Not
// thread-safe.

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/platform/error.hpp"

namespace orv::x11 {

class XvfbServer {
 public:
  // screen as WxHxD for screen 0; extraArgs follow it; a user runs the
  // server as that user (through setpriv) instead of our own.
  explicit XvfbServer(const std::string& screen = "640x480x24", const std::vector<std::string>& extraArgs = {},
                      const std::string& user = "");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Empty when the server runs, else why it does not.
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Sends `signal` to the server; SIGKILL also reaps it.
  void signal(int signal);

  // Runs an X client such as xsetroot against this server; true when it
  // exits with status 0.
  bool run(const std::vector<std::string>& command) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace orv::x11
