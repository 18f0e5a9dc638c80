#include "pkg/x11/x11shm.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xinerama.h>

#include <cstring>
#include <memory>

#include "pkg/log/logger.hpp"
#include "pkg/x11/screen_state.hpp"
#include "pkg/x11/segment.hpp"
#include "pkg/x11/xcb_conn.hpp"

namespace orv::x11 {

const log::Logger& defaultLogger() { return log::PackageLogger("x11"); }

// Made when the package is initialised, as the other named loggers are.
[[maybe_unused]] static const log::Logger& madeAtStart = defaultLogger();

void RemoveStaleSegments(const log::Logger& log) {
  if (const size_t n = removeStaleSegments(); n > 0) {
    log.Infof("Removed {} capture segment{} left behind by an earlier run", n, n == 1 ? "" : "s");
  }
}

namespace {

XcbConn& xcbConn(Conn& conn) { return static_cast<XcbConn&>(conn); }

// Frees, as the operation ends, whatever events and errors it left queued.
struct DropEventsAtExit {
  XcbConn& conn;
  ~DropEventsAtExit() { conn.dropEvents(); }
};

Result<std::vector<ScreenInfo>> queryScreens(XcbConn& conn, Duration timeout) {
  if (auto e = conn.whyUnusable()) return std::unexpected(*e);
  if (!conn.xineramaReady()) return std::unexpected(Error("XINERAMA is not initialised on this connection"));
  auto cookie = xcb_xinerama_query_screens(conn.raw());
  auto reply = awaitTyped<xcb_xinerama_query_screens_reply_t>(conn, cookie.sequence, timeout);
  if (!reply) return std::unexpected(reply.error());
  return screensOfReply(**reply);
}

Result<void> queryExtension(XcbConn& conn, xcb_extension_t* ext, std::string_view name, Duration timeout) {
  auto present = extensionPresent(conn, ext, name, timeout);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(Error("no extension named " + std::string(name) + " on the server"));
  return {};
}

// Whether the server is an Xwayland, which names its RandR outputs
// XWAYLAND<n>.
Result<bool> isXwayland(XcbConn& conn, xcb_window_t root, Duration timeout) {
  auto randr = extensionPresent(conn, &xcb_randr_id, "RANDR", timeout);
  if (!randr || !*randr) return randr;
  auto version = xcb_randr_query_version(conn.raw(), 1, 3);
  auto versionReply = awaitTyped<xcb_randr_query_version_reply_t>(conn, version.sequence, timeout);
  if (!versionReply) return std::unexpected(versionReply.error());
  if ((*versionReply)->major_version < 1 ||
      ((*versionReply)->major_version == 1 && (*versionReply)->minor_version < 3)) {
    return false;  // older than every Xwayland
  }
  auto resources = xcb_randr_get_screen_resources_current(conn.raw(), root);
  auto resourcesReply = awaitTyped<xcb_randr_get_screen_resources_current_reply_t>(conn, resources.sequence, timeout);
  if (!resourcesReply) return std::unexpected(resourcesReply.error());
  const auto* reply = resourcesReply->get();
  // The count is the server's word; the reply's length says what was read.
  const size_t held = size_t{reply->length} * 4 / sizeof(xcb_randr_crtc_t);
  if (reply->num_outputs == 0 || size_t{reply->num_crtcs} + reply->num_outputs > held) return false;
  const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(reply)[0];
  auto info = xcb_randr_get_output_info(conn.raw(), output, reply->config_timestamp);
  auto infoReply = awaitTyped<xcb_randr_get_output_info_reply_t>(conn, info.sequence, timeout);
  if (!infoReply) return std::unexpected(infoReply.error());
  auto name = outputNameOfReply(**infoReply);
  return name && name->starts_with("XWAYLAND");
}

}  // namespace

ScreenRecord Client::DefaultScreen(Conn& base) {
  auto& conn = xcbConn(base);
  if (conn.raw() == nullptr) return {};
  return screenOfSetup(setupBytes(conn.raw()), conn.screen()).value_or(ScreenRecord{});
}

Result<ScreenInfo> Client::CurrentScreen(Conn& base) {
  auto& conn = xcbConn(base);
  SigpipeGuard guard;
  const DropEventsAtExit dropEvents{conn};
  auto failed = [](const Error& cause) { return std::unexpected(cause.wrap("Failed to query screen size ")); };
  auto screens = queryScreens(conn, options_.replyTimeout);
  if (!screens) return failed(screens.error());
  if (!screens->empty()) return screens->front();
  auto screen = screenOfSetup(setupBytes(conn.raw()), conn.screen());
  if (!screen) return failed(screen.error());
  auto cookie = xcb_get_geometry(conn.raw(), screen->root);
  auto reply = awaitTyped<xcb_get_geometry_reply_t>(conn, cookie.sequence, options_.replyTimeout);
  if (!reply) return failed(reply.error());
  return ScreenInfo{0, 0, (*reply)->width, (*reply)->height};
}

Result<void> Client::CanCapture(Conn& base) {
  auto& conn = xcbConn(base);
  SigpipeGuard guard;
  const DropEventsAtExit dropEvents{conn};
  auto failed = [](const Error& cause) { return std::unexpected(cause.wrap("Failed to examine the X server ")); };
  auto screen = screenOfSetup(setupBytes(conn.raw()), conn.screen());
  if (!screen) return failed(screen.error());
  auto xwayland = isXwayland(conn, screen->root, options_.replyTimeout);
  if (!xwayland) return failed(xwayland.error());
  if (!*xwayland) return {};
  // A rootless Xwayland (a Wayland compositor's, drawing each X window as
  // a surface of its own) leaves its root window blank and, alone among
  // Xwayland's modes, offers no MIT-SCREEN-SAVER.
  auto saver = extensionPresent(conn, nullptr, "MIT-SCREEN-SAVER", options_.replyTimeout);
  if (!saver) return failed(saver.error());
  if (*saver) return {};
  return std::unexpected(
      Error("the X server is a rootless Xwayland, whose root window holds none of what its windows show, so every "
            "capture would be blank. Run the player on an X server that draws the whole screen (Xorg, or Xwayland "
            "started on its own without -rootless) to have the screen watched"));
}

Result<void> Client::InitSHM(Conn& base) {
  auto& conn = xcbConn(base);
  constexpr std::string_view kPrefix = "Failed to connect to SHM ";
  if (auto r = queryExtension(conn, &xcb_shm_id, "MIT-SHM", options_.replyTimeout); !r) {
    return std::unexpected(r.error().wrap(kPrefix));
  }
  if (!conn.shmSegment()) {
    const xcb_shm_seg_t name = xcb_generate_id(conn.raw());
    if (name == static_cast<xcb_shm_seg_t>(-1)) {
      Error cause = conn.whyUnusable().value_or(Error("no resource identifier left"));
      return std::unexpected(cause.wrap(kPrefix));
    }
    conn.setShmSegment(name);
  }
  return {};
}

Result<void> Client::InitXinerama(Conn& base) {
  auto& conn = xcbConn(base);
  if (auto r = queryExtension(conn, &xcb_xinerama_id, "XINERAMA", options_.replyTimeout); !r) {
    return std::unexpected(r.error().wrap("Failed to init Xinerama "));
  }
  conn.setXineramaReady();
  return {};
}

Result<std::vector<ScreenInfo>> Client::QueryScreens(Conn& base) {
  auto& conn = xcbConn(base);
  SigpipeGuard guard;
  auto screens = queryScreens(conn, options_.replyTimeout);
  conn.dropEvents();
  if (!screens) return std::unexpected(screens.error().wrap("Failed to query screens "));
  return screens;
}

Result<ScreenState> Client::QueryScreenState(Conn& base) {
  auto& conn = xcbConn(base);
  const DropEventsAtExit dropEvents{conn};
  auto state = queryScreenState(conn, options_.replyTimeout);
  if (!state) return std::unexpected(state.error().wrap("Failed to query screen state "));
  return state;
}

Result<ServerInfo> Client::DescribeServer(Conn& base) {
  auto& conn = xcbConn(base);
  auto failed = [](const Error& cause) { return std::unexpected(cause.wrap("Failed to describe the X server ")); };
  if (auto e = conn.whyUnusable()) return failed(*e);
  auto info = serverOfSetup(setupBytes(conn.raw()), conn.screen());
  if (!info) return failed(info.error());
  auto screen = CurrentScreen(base);
  if (!screen) return failed(screen.error());
  info->firstScreen = *screen;
  return info;
}

Result<ImageView> Client::CaptureScreen(Conn& base, int x, int y, int width, int height) {
  auto& conn = xcbConn(base);
  SigpipeGuard guard;
  const DropEventsAtExit dropEvents{conn};
  auto view = capture(conn, x, y, width, height);
  // A capture that failed leaves no segment: a server that refused to
  // attach it would refuse every capture into it, one that answers late
  // writes into it after the reply was given up on, and a connection that
  // broke is of no more use.
  if (!view) conn.dropSegment();
  return view;
}

Result<ImageView> Client::capture(XcbConn& conn, int x, int y, int width, int height) {
  auto screens = queryScreens(conn, options_.replyTimeout);
  if (!screens) return std::unexpected(screens.error().wrap("Failed to query screen "));
  // A XINERAMA that lists no screen (present but inactive) means the root
  // window is the only screen.
  const ScreenInfo first = screens->empty() ? ScreenInfo{} : screens->front();
  auto setup = parseSetup(setupBytes(conn.raw()), conn.screen());
  if (!setup) return std::unexpected(setup.error().wrap("Failed to get SHM w/ "));
  const auto w = static_cast<uint16_t>(width);
  const auto h = static_cast<uint16_t>(height);
  // The segment is sized for the root's depth; the reply says which depth
  // the server wrote.
  auto sized = pixelFormatOf(*setup, setup->rootDepth, setup->rootVisual, w);
  if (!sized) return std::unexpected(sized.error().wrap("Failed to get SHM w/ "));
  // The size is the server's word, and the segment is committed before it
  // answers: a size no real display has is refused, and said once.
  if (size_t{w} * h > kMaxCapturePixels) {
    const std::string why = "a screen of " + std::to_string(w) + "x" + std::to_string(h) +
                            " pixels is beyond any real display (at most " + std::to_string(kMaxCapturePixels) +
                            " pixels are captured)";
    if (!conn.oversizeNoted()) options_.log.Errorf("The X server claims {}: it is not captured", why);
    conn.setOversizeNoted();
    return std::unexpected(Error("Failed to get SHM w/ " + why));
  }
  const size_t size = sized->stride * h;

  const auto name = conn.shmSegment();
  if (!name) return std::unexpected(Error("Failed to get SHM w/ MIT-SHM is not initialised on this connection"));
  // The segment of the connection's last capture serves again while the
  // capture has its size: neither side faults on it again.
  const CaptureShape shape{size, setup->rootDepth, setup->rootVisual};
  Segment* seg = conn.captureSegment(shape);
  if (seg == nullptr) {
    // The server's name for the segment is freed before another takes it.
    conn.dropSegment();
    auto made = Segment::create(conn.raw(), conn.serverUid(), size, options_.log);
    if (!made) return std::unexpected(made.error());
    made->attachToServer(*name);
    seg = &conn.keepSegment(std::make_unique<Segment>(std::move(*made)), shape);
  }
  const unsigned int sequence = seg->requestImage(setup->record.root, static_cast<int16_t>(x + first.xOrg),
                                                  static_cast<int16_t>(y + first.yOrg), w, h);
  // The server handles a connection's requests in order: once this reply
  // has come, it has written this image and every earlier one.
  auto reply = awaitTyped<xcb_shm_get_image_reply_t>(conn, sequence, options_.replyTimeout);
  if (!reply) return std::unexpected(reply.error().wrap("Failed to capture image "));
  auto format = pixelFormatOf(*setup, (*reply)->depth, (*reply)->visual, w);
  if (!format) return std::unexpected(format.error().wrap("Failed to capture image "));
  if (format->stride * h != size || (*reply)->size != size) {
    return std::unexpected(Error("Failed to capture image the server wrote " + std::to_string((*reply)->size) +
                                 " bytes at depth " + std::to_string((*reply)->depth) + " where " +
                                 std::to_string(size) + " were expected"));
  }
  return ImageView{seg->image(), *format};
}

Result<ImageData> Client::GetImageData(Conn& conn, int x, int y, int width, int height) {
  auto view = CaptureScreen(conn, x, y, width, height);
  if (!view) return std::unexpected(view.error());
  auto image = ImageData::allocate(view->bytes.size(), view->format);
  if (!image) return std::unexpected(image.error().wrap("Failed to capture image "));
  std::memcpy(image->data(), view->bytes.data(), view->bytes.size());
  return image;
}

}  // namespace orv::x11
