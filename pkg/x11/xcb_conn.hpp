#pragma once
// The xcb connection behind Client: the bounded wait for replies, and the
// server's set-up and replies read against their own lengths. Internal to
// the x11 package.

#include <signal.h>
#include <sys/types.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/x11/types.hpp"

namespace orv::x11 {

class Segment;

// What a capture segment is made for: the image's bytes, and the depth and
// visual its layout follows.
struct CaptureShape {
  size_t size = 0;
  uint8_t depth = 0;
  xcb_visualid_t visual = 0;
  bool operator==(const CaptureShape&) const = default;
};

// The extensions a server may offer that say whether the viewers see the
// picture: MIT-SCREEN-SAVER, DPMS, and RandR at 1.3 or later.
struct ViewerExtensions {
  bool saver = false;
  bool dpms = false;
  bool randr = false;
};

class XcbConn final : public Conn {
 public:
  // Takes over `c`. serverUid is the X server's user when known (a local
  // socket), screen the default screen number, display the name it was
  // made to.
  XcbConn(xcb_connection_t* c, int screen, std::optional<uid_t> serverUid, std::string display = "");
  ~XcbConn() override;
  XcbConn(const XcbConn&) = delete;
  XcbConn& operator=(const XcbConn&) = delete;

  void Close() override;
  bool usable() const override { return !whyUnusable(); }
  const std::string& display() const override { return display_; }

  xcb_connection_t* raw() const { return c_; }
  int screen() const { return screen_; }
  std::optional<uid_t> serverUid() const { return serverUid_; }

  // Why the connection can no longer be used, if it cannot: closed, or a
  // transport error that libxcb has seen.
  std::optional<Error> whyUnusable() const;

  // Sends what is queued. False when the connection is unusable.
  bool flush();

  // Waits at most `timeout` for the reply (or error) to request `sequence`.
  // A reply that misses the deadline is discarded whenever it comes (libxcb
  // matches replies by sequence number), so only this request fails and a
  // server that was merely busy serves the next one.
  Result<void*> awaitReply(unsigned int sequence, Duration timeout);

  // Frees events and errors of requests that awaited no reply, so they
  // never pile up.
  void dropEvents();

  // MIT-SHM once InitSHM found it: the one identifier that names the
  // capture segment on the server (each in turn, when one is made again),
  // taken once so that captures never run the identifier range out.
  std::optional<xcb_shm_seg_t> shmSegment() const { return shmSegment_; }
  void setShmSegment(xcb_shm_seg_t name) { shmSegment_ = name; }
  bool xineramaReady() const { return xineramaReady_; }
  void setXineramaReady() { xineramaReady_ = true; }
  // The segment captures travel through, once the first has been made
  // and while it was made for `shape`; else null.
  Segment* captureSegment(const CaptureShape& shape) const;
  // Lets the kept segment go, detached from both sides: before another is
  // named on the server in its place, and after a capture that failed.
  void dropSegment();
  // Keeps `segment`, made for `shape`, once the one before was dropped.
  Segment& keepSegment(std::unique_ptr<Segment> segment, const CaptureShape& shape);
  // Whether a claimed screen beyond any real display has been logged.
  bool oversizeNoted() const { return oversizeNoted_; }
  void setOversizeNoted() { oversizeNoted_ = true; }
  // Which of the extensions that tell what the viewers see the server
  // offers, once asked (screen_state.cpp).
  const std::optional<ViewerExtensions>& viewerExtensions() const { return viewerExtensions_; }
  void setViewerExtensions(ViewerExtensions offered) { viewerExtensions_ = offered; }

 private:
  xcb_connection_t* c_;
  int screen_;
  std::optional<uid_t> serverUid_;
  std::string display_;
  std::optional<xcb_shm_seg_t> shmSegment_;
  std::unique_ptr<Segment> segment_;
  CaptureShape segmentShape_;
  bool xineramaReady_ = false;
  bool oversizeNoted_ = false;
  std::optional<ViewerExtensions> viewerExtensions_;
};

// A visual of a screen, as far as images need it.
struct VisualInfo {
  xcb_visualid_t id = 0;
  uint8_t depth = 0;
  uint8_t visualClass = 0;
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;
};

// What a connection set-up says about one screen and its images.
struct ScreenSetup {
  ScreenRecord record;
  uint8_t rootDepth = 0;
  xcb_visualid_t rootVisual = 0;
  bool msbFirst = false;  // the image byte order
  std::vector<xcb_format_t> formats;
  std::vector<VisualInfo> visuals;
};

// Screen `screen` of a connection set-up (the server's bytes: the 8-byte
// header and 4 x its length field more), once the whole set-up has been
// walked against its own length: every screen, depth and visual it claims
// must lie within it. An error says what does not fit.
Result<ScreenSetup> parseSetup(std::span<const uint8_t> setup, int screen);
// Its screen record alone.
Result<ScreenRecord> screenOfSetup(std::span<const uint8_t> setup, int screen);

// The layout of a ZPixmap `width` pixels wide at `depth` in `visual`: the
// pixel size and row padding of the set-up's format for that depth, the
// colour bits of the visual's masks (all `depth` bits for a visual
// without masks). An error for a depth without a format, or a pixel size
// other than 8, 16, 24 or 32 bits.
Result<PixelFormat> pixelFormatOf(const ScreenSetup& setup, uint8_t depth, xcb_visualid_t visual, uint16_t width);

// The set-up the server sent on `c`, whole, for screenOfSetup.
std::span<const uint8_t> setupBytes(xcb_connection_t* c);

// The screens of a XINERAMA QueryScreens reply as libxcb hands it over: the
// 32-byte header and 4 x its length field more. A count of screens beyond
// what the reply holds is an error.
Result<std::vector<ScreenInfo>> screensOfReply(const xcb_xinerama_query_screens_reply_t& reply);

// A reply from awaitReply, freed with free().
template <class T>
using ReplyPtr = std::unique_ptr<T, decltype(&::free)>;

template <class T>
Result<ReplyPtr<T>> awaitTyped(XcbConn& conn, unsigned int sequence, Duration timeout) {
  auto r = conn.awaitReply(sequence, timeout);
  if (!r) return std::unexpected(r.error());
  return ReplyPtr<T>(static_cast<T*>(*r), &::free);
}

// Whether the server has the extension `name`, asked within `timeout`.
// `ext`, when given, is libxcb's record of it, whose requests are to be
// sent later: libxcb then knows its opcode without waiting unbounded.
Result<bool> extensionPresent(XcbConn& conn, xcb_extension_t* ext, std::string_view name, Duration timeout);

// Keeps SIGPIPE from ending the process while this thread writes to a
// server that went away: blocks it for the scope and swallows one raised
// meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// Text for a transport error code of xcb_connection_has_error.
std::string connectionErrorText(int code);

}  // namespace orv::x11
