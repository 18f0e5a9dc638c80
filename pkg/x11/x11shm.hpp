#pragma once
// Screen capture over the X11 protocol: pixels travel through a System V
// shared-memory segment (MIT-SHM); XINERAMA gives the first screen's origin.
// No call waits for the X server longer than the client's bounds.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/logger.hpp"
#include "pkg/platform/small_file.hpp"
#include "pkg/x11/screen_state.hpp"
#include "pkg/x11/types.hpp"

namespace orv::x11 {

// The most pixels a capture takes: twice an 8K screen (7680x4320), as
// 8192x8192 or 16384x4096. A larger claim is no real display's.
inline constexpr size_t kMaxCapturePixels = size_t{1} << 26;

class XcbConn;

// The capture client's operations.
class XClient {
 public:
  virtual ~XClient() = default;
  virtual ScreenRecord DefaultScreen(Conn& conn) = 0;
  // What to capture, asked of the server now so it follows changes of
  // size: the first XINERAMA screen's rectangle, or the root window's
  // (at 0, 0) when XINERAMA lists no screen.
  virtual Result<ScreenInfo> CurrentScreen(Conn& conn) = 0;
  // The width x height pixels of the root window at (x, y) relative to
  // the first XINERAMA screen's origin, read in place: the server has
  // finished writing them when this returns. Or an error; never a partial
  // image.
  virtual Result<ImageView> CaptureScreen(Conn& conn, int x, int y, int width, int height) = 0;
  // The same capture as a fresh copy owned by the caller.
  virtual Result<ImageData> GetImageData(Conn& conn, int x, int y, int width, int height) = 0;
  // Fails, saying why and what would help, when captures of the server's
  // root cannot show what the screen shows; or with the cause when the
  // server could not be asked.
  virtual Result<void> CanCapture(Conn& conn) = 0;
  virtual Result<void> InitSHM(Conn& conn) = 0;
  virtual Result<void> InitXinerama(Conn& conn) = 0;
  virtual Result<std::unique_ptr<Conn>> NewConn() = 0;
  virtual Result<std::vector<ScreenInfo>> QueryScreens(Conn& conn) = 0;
  // Whether the viewers see the picture now, and after how long without
  // input they will not (screen_state.hpp); asked apart from the pixels,
  // in one round trip, and a second for the RandR outputs.
  virtual Result<ScreenState> QueryScreenState(Conn& conn) = 0;
  // What the connection watches: the server's vendor and release, its
  // first screen as CurrentScreen gives it, and the root's depth.
  virtual Result<ServerInfo> DescribeServer(Conn& conn) = 0;
};

// The package's named logger "x11", never destroyed.
const log::Logger& defaultLogger();

// Removes the capture segments that an earlier run of the agent as this
// user left behind, killed while one was not yet marked for removal, and
// says so at info level on `log`; no other program's segment is touched.
void RemoveStaleSegments(const log::Logger& log = defaultLogger());

// What a Client works with besides the connection it is handed.
struct ClientOptions {
  Duration replyTimeout = std::chrono::seconds(3);
  Duration connectTimeout = std::chrono::seconds(3);
  // The display, written as DISPLAY is; unset: DISPLAY, read at each
  // NewConn.
  std::optional<std::string> display = std::nullopt;
  // The authority file; unset: XAUTHORITY, else $HOME/.Xauthority, read at
  // each NewConn.
  std::optional<std::string> authorityFile = std::nullopt;
  // Takes the client's own error entries.
  log::Logger log = defaultLogger();
  // Takes the protocol client's notes about the authority file and why a
  // connection failed (a server's refusal, no socket, no answer: each once
  // while its reason stays the same, again after a connection is made);
  // must outlive the client.
  int noteFd = STDERR_FILENO;
};

// XClient on libxcb. Works only with connections from its own NewConn.
// Keeps no state between calls beyond its options, its last notes about
// an unreadable authority file and a failed connection (so that an outage
// notes each once) and the thread that reads the authority file (so that a
// file on a mount that does not answer holds NewConn no longer than its
// bound); one value may serve several connections, each used by one thread
// at a time. Each connection keeps the segment its captures travel through
// from its first capture until its close, made again when a capture needs
// another size.
class Client final : public XClient {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  ScreenRecord DefaultScreen(Conn& conn) override;
  Result<ScreenInfo> CurrentScreen(Conn& conn) override;
  Result<ImageView> CaptureScreen(Conn& conn, int x, int y, int width, int height) override;
  Result<ImageData> GetImageData(Conn& conn, int x, int y, int width, int height) override;
  Result<void> CanCapture(Conn& conn) override;
  Result<void> InitSHM(Conn& conn) override;
  Result<void> InitXinerama(Conn& conn) override;
  Result<std::unique_ptr<Conn>> NewConn() override;
  Result<std::vector<ScreenInfo>> QueryScreens(Conn& conn) override;
  Result<ScreenState> QueryScreenState(Conn& conn) override;
  Result<ServerInfo> DescribeServer(Conn& conn) override;

 private:
  // CaptureScreen's steps, on a connection whose events it drops.
  Result<ImageView> capture(XcbConn& conn, int x, int y, int width, int height);

  ClientOptions options_;
  std::mutex notesMu_;           // guards the two notes below
  std::string unreadableNoted_;  // the last note about an unreadable authority file
  std::string failureNoted_;     // the last note about a failed connection (a refusal, a timeout, ...)
  std::mutex authorityMu_;       // one NewConn reads the authority file at a time
  platform::FileReader authority_;
};

// Where DISPLAY points: host ("" for the local socket), display and screen.
struct DisplayName {
  std::string host;
  int display = 0;
  int screen = 0;
  bool operator==(const DisplayName&) const = default;
};

// Parses "host:display[.screen]"; "unix" as host means the local socket.
Result<DisplayName> parseDisplayName(std::string_view name);

}  // namespace orv::x11
