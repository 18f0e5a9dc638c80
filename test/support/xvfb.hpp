#pragma once
// X servers and segments for tests and benchmarks: an Xvfb of the caller's
// own, connections to it, and the system's view of shared memory.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/platform/error.hpp"
#include "pkg/x11/x11shm.hpp"

namespace orv::testsupport {

// An Xvfb server on the first free display (-displayfd), with XINERAMA (on
// by default for one screen), ended with its process when the object goes.
// Not thread-safe.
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

  // `options` for a client of this server: its display, and an empty
  // authority file, which keeps the client quiet about a missing one.
  x11::ClientOptions clientOptions(x11::ClientOptions options = {}) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// A connection through `client` with both extensions initialised.
platform::Result<std::unique_ptr<x11::Conn>> connectWithExtensions(x11::XClient& client);

// One line of /proc/sysvipc/shm.
struct ShmSegment {
  int id = 0;
  unsigned perms = 0;  // permission bits only
  size_t size = 0;
  pid_t creator = 0;
  unsigned attached = 0;
  uid_t uid = 0;
  uid_t creatorUid = 0;
};

// The system's shared-memory segments created by process `creator`.
std::vector<ShmSegment> segmentsOf(pid_t creator);
// Those created by this process.
std::vector<ShmSegment> ownSegments();

// True when every pixel of `image` holds blue, green, red as given
// (ZPixmap on a little-endian 24-bit server); the fourth byte is padding.
bool allPixels(const x11::ImageData& image, uint8_t blue, uint8_t green, uint8_t red);

// A captured image holding `bytes`, as a scripted client hands it out.
x11::ImageData imageOf(std::span<const uint8_t> bytes);

}  // namespace orv::testsupport
