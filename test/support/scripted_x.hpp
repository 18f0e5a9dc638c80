#pragma once
// An X server on a thread, scripted for what Xvfb cannot be made to do: it
// answers the handshake with a set-up of the test's choosing (or refuses,
// or hangs up), reports MIT-SHM and XINERAMA present, answers XINERAMA
// QueryScreens with a count and a number of entries of the test's choosing
// (or the heads the test lays out), answers GetGeometry with a root size the test can change, fills MIT-SHM
// captures with one colour (refusing, as BadMatch, one that does not fit the
// root, holding back, as a stopped server does, those asked for while
// told to), says what the viewers see as the test scripts it
// (MIT-SCREEN-SAVER, DPMS, RandR, the core screen-saver settings), drops its
// connection when told, and ignores everything else.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  uint8_t formats = 1;   // pixmap formats claimed; the first is depth 24 in 32 bits
  uint8_t screens = 1;   // screens claimed
  uint8_t depths = 0;    // depths claimed by the first screen
  uint16_t visuals = 0;  // visuals claimed by that first depth
  size_t bodyBytes = 0;  // bytes after the fixed part: 0 for exactly what is claimed
  uint16_t width = 640, height = 480;
  uint16_t lengthField = 0;  // the header's length; 0 for the truth

  std::vector<uint8_t> build() const;
};

// A rectangle of the root window: a XINERAMA screen, or a capture.
struct Rect {
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// What the server says about what the viewers see. By default it offers
// MIT-SCREEN-SAVER alone, with the saver off and no timeout.
struct ViewerScript {
  bool saver = true;          // offers MIT-SCREEN-SAVER
  uint8_t saverState = 0;     // QueryInfo's state: 0 off, 1 on, 2 cycle, 3 disabled
  uint8_t saverKind = 0;      // 0 blanked, 1 internal, 2 external
  uint16_t saverTimeout = 0;  // GetScreenSaver's timeout, in seconds
  bool dpms = false;          // offers DPMS
  bool dpmsEnabled = true;
  uint16_t dpmsLevel = 0;                     // 0 On, 1 Standby, 2 Suspend, 3 Off
  std::array<uint16_t, 3> dpmsTimeouts = {};  // standby, suspend, off
  bool randr = false;                         // offers RANDR
  uint32_t randrMinor = 6;                    // of version 1
  struct Output {
    std::string name = "";
    uint32_t crtc = 0;       // 0: none
    uint8_t connection = 0;  // 0 connected, 1 disconnected, 2 unknown
  };
  std::vector<Output> outputs = {};  // named 0x300 + their index
  std::vector<uint32_t> crtcs = {};  // the CRTCs listed; empty: those of the outputs, in their order
  int primary = -1;                  // the primary output's index, -1 for none
  // Replies out of shape: screen resources that count more outputs than
  // they hold, output information that claims more name bytes than it
  // holds, or is cut to 32 bytes.
  uint16_t outputsOverclaimed = 0;
  uint16_t nameOverclaimed = 0;
  bool shortOutputInfo = false;
  // Whether its requests about the viewers get a reply at all.
  bool answer = true;
};

class ScriptedXServer {
 public:
  // How the server answers the handshakes that come from now on.
  enum class Answer { kServe, kRefuse, kHangUp };

  // Serves one connection on a socket pair; releaseClientFd() gives the
  // client's end.
  explicit ScriptedXServer(std::vector<uint8_t> setup = SetupBuilder{}.build(), uint32_t xineramaClaimed = 1,
                           uint32_t xineramaSent = 1);
  // Listens on the local socket of display `display` instead, and serves the
  // connections made to it one after another (one that is held open, unused,
  // while the next is made, stays open unserved). error() says why it does not
  // listen.
  ScriptedXServer(int display, std::vector<uint8_t> setup);
  ~ScriptedXServer();
  ScriptedXServer(const ScriptedXServer&) = delete;
  ScriptedXServer& operator=(const ScriptedXServer&) = delete;

  // A listening server on the first free display from :4000 on; null when
  // none of a hundred could be had.
  static std::unique_ptr<ScriptedXServer> onFreeDisplay(std::vector<uint8_t> setup = SetupBuilder{}.build());

  const std::string& error() const { return error_; }
  // ":N" for a listening server.
  std::string display() const { return ":" + std::to_string(display_); }
  // The client's end given up, for a library that takes it over.
  int releaseClientFd() { return std::exchange(clientFd_, -1); }

  void answer(Answer a);
  // The root's size from now on, in GetGeometry and in later set-ups.
  void resize(uint16_t width, uint16_t height);
  // The XINERAMA screens from now on, in order; by default as many as the
  // constructor says, each covering the whole root.
  void heads(std::vector<Rect> heads);
  // Whether captures are answered from now on (by default they are). One
  // that is not waits, and every later request of its connection behind
  // it, until captures are answered again; it is then answered with the
  // pixel of the moment it was asked for, as a stopped server that goes on
  // does late.
  void answerCaptures(bool answer);
  // The 4 bytes every captured pixel gets from now on.
  void fill(uint32_t pixel);
  // What it says about the viewers from now on (the extensions it offers:
  // from the next connection).
  void viewers(ViewerScript script);
  // Closes the connection being served, as a server that went away does.
  void dropConnection();

  // Connections let in that went on to send a request, so far (a client
  // that only asks whether it is let in is not counted).
  int served() const;
  // The rectangle of every capture answered, in order.
  std::vector<Rect> captures() const;

 private:
  void sizeFromSetup();
  enum class Served { kDone, kParked };
  // Serves `fd` until it closes. With `listenFd`: parked (left unserved)
  // when the next connection comes before this one's first request.
  Served serve(int fd, int listenFd = -1);

  std::vector<uint8_t> setup_;
  uint32_t claimed_ = 1, sent_ = 1;
  int display_ = -1;
  int clientFd_ = -1;
  platform::Fd listenFd_;
  std::string socketPath_;
  platform::Fd serverFd_;           // a socket pair's server end, served by the thread
  std::atomic<int> servingFd_{-1};  // the connection being served, for others to cut it
  std::atomic<bool> ending_{false};
  std::string error_;

  mutable std::mutex mu_;            // guards what follows
  std::condition_variable changed_;  // answerCaptures_, ending_ or drops_ changed
  Answer answer_ = Answer::kServe;
  uint16_t width_ = 640, height_ = 480;
  uint32_t pixel_ = 0;
  bool answerCaptures_ = true;
  int drops_ = 0;  // dropConnection calls
  int served_ = 0;
  std::optional<std::vector<Rect>> heads_;
  std::vector<Rect> captures_;
  ViewerScript viewers_;

  std::thread thread_;
};

}  // namespace orv::testsupport
