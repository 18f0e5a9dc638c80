#pragma once
// An X server on a thread, scripted for what Xvfb cannot be made to send:
// it answers the handshake with a set-up of the test's choosing, reports
// every extension present, answers XINERAMA QueryScreens with a count and
// a number of entries of the test's choosing, and ignores everything else.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/platform/fd.hpp"

namespace orv::testsupport {

// A connection set-up, built field by field (little-endian, as the
// handshake asks for).
struct SetupBuilder {
  uint16_t vendorLen = 0;
  uint8_t formats = 0;     // pixmap formats claimed
  uint8_t screens = 1;     // screens claimed
  uint8_t depths = 0;      // depths claimed by the first screen
  uint16_t visuals = 0;    // visuals claimed by that first depth
  size_t bodyBytes = 0;    // bytes after the fixed part: 0 for exactly what is claimed
  uint16_t width = 640, height = 480;
  uint16_t lengthField = 0;  // the header's length; 0 for the truth

  std::vector<uint8_t> build() const;
};

class ScriptedXServer {
 public:
  // Serves one connection on a socket pair; releaseClientFd() gives the
  // client's end.
  explicit ScriptedXServer(std::vector<uint8_t> setup = SetupBuilder{}.build(), uint32_t xineramaClaimed = 1,
                           uint32_t xineramaSent = 1);
  // Listens on the local socket of display `display` instead, and serves the
  // first connection made to it. error() says why it does not listen.
  ScriptedXServer(int display, std::vector<uint8_t> setup);
  ~ScriptedXServer();
  ScriptedXServer(const ScriptedXServer&) = delete;
  ScriptedXServer& operator=(const ScriptedXServer&) = delete;

  const std::string& error() const { return error_; }
  // The client's end given up, for a library that takes it over.
  int releaseClientFd() { return std::exchange(clientFd_, -1); }

 private:
  void serve();

  std::vector<uint8_t> setup_;
  uint32_t claimed_ = 1, sent_ = 1;
  int clientFd_ = -1;
  platform::Fd listenFd_;
  std::string socketPath_;
  platform::Fd serverFd_;             // touched by the serving thread only, once started
  std::atomic<int> servingFd_{-1};   // the same, for the destructor to wake it
  std::string error_;
  std::thread thread_;
};

}  // namespace orv::testsupport
