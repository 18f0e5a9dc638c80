#include "pkg/x11/xcb_conn.hpp"

#include <poll.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/platform/fd.hpp"
#include "pkg/x11/segment.hpp"

namespace orv::x11 {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kCoreErrors[] = {
    "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
};

// `shmKnown`: MIT-SHM was queried, so looking up its error base waits for
// nothing.
std::string xErrorText(xcb_connection_t* c, bool shmKnown, const xcb_generic_error_t& e) {
  std::string name;
  if (e.error_code < std::size(kCoreErrors)) {
    name = kCoreErrors[e.error_code];
  } else if (const auto* shm = shmKnown ? xcb_get_extension_data(c, &xcb_shm_id) : nullptr;
             shm != nullptr && shm->present && e.error_code == shm->first_error + XCB_SHM_BAD_SEG) {
    name = "BadShmSeg";
  } else {
    name = "error " + std::to_string(e.error_code);
  }
  return "X server replied " + name + " to request " + std::to_string(e.major_code) + "." +
         std::to_string(e.minor_code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection set-up

Result<ScreenSetup> parseSetup(std::span<const uint8_t> setup, int screen) {
  auto malformed = [](const std::string& what) {
    return std::unexpected(Error("malformed connection set-up: " + what));
  };
  // Records are copied out, as the bytes may sit at any alignment.
  auto read = [&setup]<class T>(size_t at, T& out) { std::memcpy(&out, setup.data() + at, sizeof out); };
  xcb_setup_t fixed;
  if (setup.size() < sizeof fixed) return malformed("shorter than its fixed part");
  read(0, fixed);
  const size_t declared = 8 + size_t{fixed.length} * 4;
  if (declared < sizeof fixed) return malformed("shorter than its fixed part");
  if (declared > setup.size()) return malformed("claims more bytes than it holds");
  // Each part claims a count; what it covers must lie within what is left.
  size_t at = sizeof fixed;
  auto take = [&](size_t n) {
    if (n > declared - at) return false;
    at += n;
    return true;
  };
  if (!take((size_t{fixed.vendor_len} + 3) / 4 * 4)) return malformed("vendor string runs past its end");
  const size_t formatsAt = at;
  if (!take(size_t{fixed.pixmap_formats_len} * sizeof(xcb_format_t))) {
    return malformed("pixmap formats run past its end");
  }
  ScreenSetup out;
  out.msbFirst = fixed.image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  out.formats.resize(fixed.pixmap_formats_len);
  for (size_t i = 0; i < out.formats.size(); ++i) read(formatsAt + i * sizeof(xcb_format_t), out.formats[i]);
  bool found = false;
  for (int i = 0; i < fixed.roots_len; ++i) {
    const std::string which = "screen " + std::to_string(i);
    xcb_screen_t record;
    if (!take(sizeof record)) return malformed(which + " runs past its end");
    read(at - sizeof record, record);
    for (int d = 0; d < record.allowed_depths_len; ++d) {
      xcb_depth_t depth;
      if (!take(sizeof depth)) return malformed("a depth of " + which + " runs past its end");
      read(at - sizeof depth, depth);
      const size_t visualsAt = at;
      if (!take(size_t{depth.visuals_len} * sizeof(xcb_visualtype_t))) {
        return malformed("the visuals of " + which + " run past its end");
      }
      for (size_t v = 0; i == screen && v < depth.visuals_len; ++v) {
        xcb_visualtype_t visual;
        read(visualsAt + v * sizeof visual, visual);
        out.visuals.push_back(
            {visual.visual_id, depth.depth, visual._class, visual.red_mask, visual.green_mask, visual.blue_mask});
      }
    }
    if (i == screen) {
      found = true;
      out.record = ScreenRecord{record.root, record.width_in_pixels, record.height_in_pixels};
      out.rootDepth = record.root_depth;
      out.rootVisual = record.root_visual;
    }
  }
  if (!found) return std::unexpected(Error("no screen " + std::to_string(screen) + " on the server"));
  return out;
}

Result<ScreenRecord> screenOfSetup(std::span<const uint8_t> setup, int screen) {
  auto parsed = parseSetup(setup, screen);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->record;
}

Result<PixelFormat> pixelFormatOf(const ScreenSetup& setup, uint8_t depth, xcb_visualid_t visual, uint16_t width) {
  const auto format = std::find_if(setup.formats.begin(), setup.formats.end(),
                                   [depth](const xcb_format_t& f) { return f.depth == depth; });
  if (format == setup.formats.end()) {
    return std::unexpected(Error("no pixmap format for depth " + std::to_string(depth)));
  }
  const unsigned bits = format->bits_per_pixel, pad = format->scanline_pad;
  if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || depth == 0 || depth > bits) {
    return std::unexpected(
        Error("unsupported pixel format: depth " + std::to_string(depth) + " in " + std::to_string(bits) + " bits"));
  }
  if (pad != 8 && pad != 16 && pad != 32) {
    return std::unexpected(Error("unsupported scanline pad of " + std::to_string(pad) + " bits"));
  }
  PixelFormat out;
  out.depth = depth;
  out.bytesPerPixel = static_cast<uint8_t>(bits / 8);
  out.width = width;
  out.stride = (size_t{width} * bits + pad - 1) / pad * pad / 8;
  const uint32_t depthBits = depth >= 32 ? ~uint32_t{0} : (uint32_t{1} << depth) - 1;
  uint32_t mask = depthBits;
  const auto v = std::find_if(setup.visuals.begin(), setup.visuals.end(),
                              [visual](const VisualInfo& i) { return i.id == visual; });
  if (v != setup.visuals.end() &&
      (v->visualClass == XCB_VISUAL_CLASS_TRUE_COLOR || v->visualClass == XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    const uint32_t colour = (v->redMask | v->greenMask | v->blueMask) & depthBits;
    if (colour != 0) mask = colour;
  }
  out.colourMask = {};
  for (unsigned i = 0; i < out.bytesPerPixel; ++i) {
    const unsigned shift = 8 * (setup.msbFirst ? out.bytesPerPixel - 1 - i : i);
    out.colourMask[i] = static_cast<uint8_t>(mask >> shift);
  }
  return out;
}

std::span<const uint8_t> setupBytes(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  return {reinterpret_cast<const uint8_t*>(setup), 8 + size_t{setup->length} * 4};
}

Result<std::vector<ScreenInfo>> screensOfReply(const xcb_xinerama_query_screens_reply_t& reply) {
  const auto* info = xcb_xinerama_query_screens_screen_info(&reply);
  // The count is the server's word; only the reply's length says how many
  // entries were read.
  const uint32_t n = reply.number;
  const size_t held = size_t{reply.length} * 4 / sizeof(xcb_xinerama_screen_info_t);
  if (n > held) {
    return std::unexpected(
        Error("XINERAMA reply counts " + std::to_string(n) + " screens but holds " + std::to_string(held)));
  }
  std::vector<ScreenInfo> screens;
  for (uint32_t i = 0; i < n; ++i) {
    screens.push_back({info[i].x_org, info[i].y_org, info[i].width, info[i].height});
  }
  return screens;
}

// ---------------------------------------------------------------------------
// XcbConn

XcbConn::XcbConn(xcb_connection_t* c, int screen, std::optional<uid_t> serverUid, std::string display)
    : c_(c), screen_(screen), serverUid_(serverUid), display_(std::move(display)) {}

XcbConn::~XcbConn() { Close(); }

void XcbConn::Close() {
  if (segment_) {
    // The server lets go of a closed connection's segments itself.
    segment_->forgetServer();
    segment_.reset();
  }
  if (c_ == nullptr) return;
  xcb_disconnect(c_);
  c_ = nullptr;
}

Segment* XcbConn::captureSegment(const CaptureShape& shape) const {
  return segmentShape_ == shape ? segment_.get() : nullptr;
}

void XcbConn::dropSegment() {
  segment_.reset();
  segmentShape_ = {};
}

Segment& XcbConn::keepSegment(std::unique_ptr<Segment> segment, const CaptureShape& shape) {
  dropSegment();
  segment_ = std::move(segment);
  segmentShape_ = shape;
  return *segment_;
}

std::optional<Error> XcbConn::whyUnusable() const {
  if (c_ == nullptr) return Error("connection closed");
  if (int code = xcb_connection_has_error(c_)) return Error(connectionErrorText(code));
  return std::nullopt;
}

bool XcbConn::flush() {
  if (whyUnusable()) return false;
  return xcb_flush(c_) > 0;
}

Result<void*> XcbConn::awaitReply(unsigned int sequence, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!flush()) return std::unexpected(whyUnusable().value_or(Error("connection error")));
  const int fd = xcb_get_file_descriptor(c_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, sequence, &reply, &error) != 0) {
      if (reply != nullptr) return reply;
      if (error != nullptr) {
        std::string text = xErrorText(c_, shmSegment_.has_value(), *error);
        ::free(error);
        return std::unexpected(Error(text));
      }
      return std::unexpected(whyUnusable().value_or(Error("no reply from the X server")));
    }
    if (auto e = whyUnusable()) return std::unexpected(*e);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      xcb_discard_reply(c_, sequence);
      return std::unexpected(Error("no reply from the X server within " + platform::formatDuration(timeout)));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      xcb_discard_reply(c_, sequence);
      return std::unexpected(platform::osError(errno).wrap("poll: "));
    }
  }
}

Result<bool> extensionPresent(XcbConn& conn, xcb_extension_t* ext, std::string_view name, Duration timeout) {
  SigpipeGuard guard;
  if (auto e = conn.whyUnusable()) return std::unexpected(*e);
  // xcb's request functions look the extension up on first use and would
  // wait for that answer without a bound; asking ahead of our own query
  // means its answer is already queued once ours has come.
  if (ext != nullptr) xcb_prefetch_extension_data(conn.raw(), ext);
  auto cookie = xcb_query_extension(conn.raw(), static_cast<uint16_t>(name.size()), name.data());
  auto reply = awaitTyped<xcb_query_extension_reply_t>(conn, cookie.sequence, timeout);
  if (!reply) return std::unexpected(reply.error());
  return (*reply)->present != 0;
}

void XcbConn::dropEvents() {
  if (c_ == nullptr) return;
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) ::free(e);
}

std::string connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "connection to the X server lost";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "bad display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
    default: return "connection error " + std::to_string(code);
  }
}

// ---------------------------------------------------------------------------
// SigpipeGuard

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace orv::x11
