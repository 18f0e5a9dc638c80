#include "pkg/x11/x11shm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xinerama.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/log/logger.hpp"
#include "pkg/platform/fd.hpp"
#include "pkg/x11/xcb_conn.hpp"

namespace orv::x11 {

const log::Logger& defaultLogger() {
  // Never destroyed: the monitor thread may log while the process exits.
  static const log::Logger& logger = *new log::Logger(log::GetLogger("x11"));
  return logger;
}

// Made when the package is initialised, as the other named loggers are.
[[maybe_unused]] static const log::Logger& madeAtStart = defaultLogger();

namespace {

using Clock = std::chrono::steady_clock;

// The size of a huge page: 2 MiB on x86-64 and on arm64 with 4 KiB pages,
// larger elsewhere (512 MiB on arm64 with 64 KiB pages).
size_t hugePageSize() {
  static const size_t size = [] {
    const platform::Fd fd(::open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC));
    char buf[32] = {};
    const ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    const unsigned long long bytes = n > 0 ? std::strtoull(buf, nullptr, 10) : 0;
    return bytes > 0 ? static_cast<size_t>(bytes) : size_t{2} << 20;
  }();
  return size;
}

XcbConn& xcbConn(Conn& conn) { return static_cast<XcbConn&>(conn); }

const char* const kCoreErrors[] = {
    "",         "BadRequest", "BadValue",    "BadWindow",   "BadPixmap",   "BadAtom",
    "BadCursor", "BadFont",   "BadMatch",    "BadDrawable", "BadAccess",   "BadAlloc",
    "BadColor",  "BadGC",     "BadIDChoice", "BadName",     "BadLength",   "BadImplementation",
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

// Gives every one of the `length` bytes at `p` a page-table entry in one
// call, rather than one fault per 4 KiB page; a kernel without the call
// leaves the pages to be faulted as they are touched.
void populate(void* p, size_t length, int advice) {
  if (length > 0) (void)::madvise(p, length, advice);
}

// Copies the first `length` of the `mapped` bytes at `addr` (one mapping
// of a segment) by reading the memory object behind the mapping, so the
// kernel copies from its own mapping of the pages and none of ours is ever
// touched. Each first touch of a fresh
// 4 KiB mapping costs a fault, and under some hypervisors a further exit
// even when populated ahead; reading through the file costs one call.
// Opening a mapping's file takes privilege: false when that, or anything
// else, fails, and the caller copies through the mapping instead.
bool copyThroughFile(const void* addr, size_t mapped, uint8_t* out, size_t length) {
  const auto start = reinterpret_cast<uintptr_t>(addr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t end = start + (mapped + page - 1) / page * page;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/map_files/%lx-%lx", static_cast<unsigned long>(start),
                static_cast<unsigned long>(end));
  const platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd.get(), out + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done == length;
}

// The system's setting for huge pages in shared memory, such as
// "always within_size advise [never] deny force"; empty when unreadable.
std::string readShmemSetting() {
  const platform::Fd fd(::open("/sys/kernel/mm/transparent_hugepage/shmem_enabled", O_RDONLY | O_CLOEXEC));
  char buf[128];
  const ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Maps `length` bytes on a huge-page boundary, which a mapping needs to be
// backed by huge pages: one page more is mapped and both ends trimmed.
// nullptr when the mapping fails.
void* mapAligned(size_t length, int prot, int flags) {
  const size_t huge = hugePageSize();
  void* raw = ::mmap(nullptr, length + huge, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(raw);
  const size_t head = (huge - reinterpret_cast<uintptr_t>(base) % huge) % huge;
  if (head > 0) ::munmap(base, head);
  ::munmap(base + head + length, huge - head);
  return base + head;
}

// A capture's segment: created private to the agent, attached here, named
// on the server. Destruction undoes whatever was done, in the order
// removal, detach, then the server's detach, so no way out of a capture
// leaves any of it behind. Move-only; used by one thread.
class Segment {
 public:
  // A segment of `size` bytes attached here, readable and writable by the
  // agent alone; a rootless server of another user is made its owner so it
  // can attach it too. Errors carry the step's prefix.
  static Result<Segment> create(XcbConn& conn, size_t size, const log::Logger& log) {
    // Huge pages, where the system lets a mapping ask for them, spare both
    // sides one fault per 4 KiB page; they need whole, aligned pages.
    const size_t page = hugePageSize();
    const bool huge = size >= page && shmemHugePagesOffered(readShmemSetting());
    const size_t length = huge ? (size + page - 1) / page * page : size;
    // Everything that can be done ahead is, so that the segment exists
    // unmarked for no more than the two calls that create and attach it: a
    // process killed in between is the one way to leave it behind. The
    // aligned address range is reserved for the segment to be laid over
    // with SHM_REMAP, in one step, so no other thread's mapping can land
    // in between.
    void* const where = huge ? mapAligned(length, PROT_NONE, MAP_NORESERVE) : nullptr;
    Segment seg(conn, log);
    seg.id_ = ::shmget(IPC_PRIVATE, length, IPC_CREAT | 0600);
    if (seg.id_ < 0) {
      const int error = errno;
      if (where != nullptr) ::munmap(where, length);
      return std::unexpected(platform::osError(error).wrap("Failed to get SHM w/ "));
    }
    void* const addr = ::shmat(seg.id_, where, where != nullptr ? SHM_REMAP : 0);
    const int error = errno;
    // Marked for removal while attached: the server may still attach it
    // (Linux allows that while an attachment exists), and it vanishes with
    // the last detach, however the agent ends. One that failed to attach
    // goes at once. Should this fail, the destructor tries again.
    seg.removed_ = ::shmctl(seg.id_, IPC_RMID, nullptr) == 0;
    const std::string prefix = "Failed to get data from shmID " + std::to_string(seg.id_) + " w/ ";
    if (addr == reinterpret_cast<void*>(-1)) {
      if (where != nullptr) ::munmap(where, length);
      return std::unexpected(platform::osError(error).wrap(prefix));
    }
    seg.addr_ = addr;
    shmid_ds status{};
    if (::shmctl(seg.id_, IPC_STAT, &status) < 0) return std::unexpected(platform::osError(errno).wrap(prefix));
    seg.length_ = status.shm_segsz;
    seg.size_ = std::min(size, seg.length_);
    // As creator the agent keeps its own access after the hand-over.
    if (auto server = conn.serverUid(); server && *server != 0 && *server != ::geteuid()) {
      status.shm_perm.uid = *server;
      if (::shmctl(seg.id_, IPC_SET, &status) < 0) return std::unexpected(platform::osError(errno).wrap(prefix));
    }
    // Asked for huge pages and populated here before the server attaches
    // it: both sides then take a handful of faults. Without huge pages,
    // populating would only move the server's faults to the agent at a
    // higher cost, so nothing is done. Either call may be refused (an
    // older kernel); the capture then goes on as it would have.
    if (huge) {
      (void)::madvise(addr, seg.length_, MADV_HUGEPAGE);
      populate(addr, seg.length_, MADV_POPULATE_WRITE);
    }
    return seg;
  }

  Segment(Segment&& other) noexcept
      : conn_(other.conn_),
        log_(other.log_),
        id_(std::exchange(other.id_, -1)),
        removed_(other.removed_),
        addr_(std::exchange(other.addr_, nullptr)),
        length_(other.length_),
        size_(other.size_),
        serverName_(std::exchange(other.serverName_, std::nullopt)) {}
  Segment& operator=(Segment&&) = delete;
  ~Segment() {
    if (id_ >= 0 && !removed_ && ::shmctl(id_, IPC_RMID, nullptr) < 0) {
      log_->Errorf("CRITICAL ERROR: unable to remove shared memory segment {}", platform::errnoText(errno));
    }
    if (addr_ != nullptr && ::shmdt(addr_) < 0) {
      log_->Errorf("CRITICAL ERROR: unable to detach shared memory segment {}", platform::errnoText(errno));
    }
    // Sent even when the connection was given up on for a late reply: a
    // server that is only slow then still lets go of the segment.
    if (serverName_ && conn_->raw() != nullptr && xcb_connection_has_error(conn_->raw()) == 0) {
      xcb_shm_detach(conn_->raw(), *serverName_);
      xcb_flush(conn_->raw());
    }
  }

  // Names the segment `name` on the server (MIT-SHM Attach, no reply
  // awaited) until destruction detaches it.
  void attachToServer(xcb_shm_seg_t name) {
    xcb_shm_attach(conn_->raw(), name, static_cast<uint32_t>(id_), 0);
    serverName_ = name;
  }

  // Asks the server for a ZPixmap of the rectangle of `drawable` in the
  // segment; the request's sequence number.
  unsigned int requestImage(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height) {
    return xcb_shm_get_image(conn_->raw(), drawable, x, y, width, height, 0xFFFFFFFF, XCB_IMAGE_FORMAT_Z_PIXMAP,
                             *serverName_, 0)
        .sequence;
  }

  // A fresh copy of the image at the segment's start.
  Result<ImageData> copyOut() const {
    auto image = ImageData::allocate(size_);
    if (!image) return std::unexpected(image.error());
    if (!copyThroughFile(addr_, length_, image->data(), size_)) {
      populate(addr_, size_, MADV_POPULATE_READ);
      std::memcpy(image->data(), addr_, size_);
    }
    return image;
  }

 private:
  Segment(XcbConn& conn, const log::Logger& log) : conn_(&conn), log_(&log) {}

  XcbConn* conn_;
  const log::Logger* log_;
  int id_ = -1;
  bool removed_ = false;
  void* addr_ = nullptr;
  size_t length_ = 0;  // the segment's
  size_t size_ = 0;    // the image's, at its start
  std::optional<xcb_shm_seg_t> serverName_;
};

Result<std::vector<ScreenInfo>> queryScreens(XcbConn& conn, Duration timeout) {
  if (auto e = conn.unusable()) return std::unexpected(*e);
  if (!conn.xineramaReady()) return std::unexpected(Error("XINERAMA is not initialised on this connection"));
  auto cookie = xcb_xinerama_query_screens(conn.raw());
  auto reply = awaitTyped<xcb_xinerama_query_screens_reply_t>(conn, cookie.sequence, timeout);
  if (!reply) return std::unexpected(reply.error());
  return screensOfReply(**reply);
}

Result<void> queryExtension(XcbConn& conn, xcb_extension_t* ext, std::string_view name, Duration timeout) {
  SigpipeGuard guard;
  if (auto e = conn.unusable()) return std::unexpected(*e);
  // xcb's request functions look the extension up on first use and would
  // wait for that answer without a bound; asking ahead of our own query
  // means its answer is already queued once ours has come.
  xcb_prefetch_extension_data(conn.raw(), ext);
  auto cookie = xcb_query_extension(conn.raw(), static_cast<uint16_t>(name.size()), name.data());
  auto reply = awaitTyped<xcb_query_extension_reply_t>(conn, cookie.sequence, timeout);
  if (!reply) return std::unexpected(reply.error());
  if (!(*reply)->present) return std::unexpected(Error("no extension named " + std::string(name) + " on the server"));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// ImageData

void detail::Unmap::operator()(uint8_t* p) const {
  if (p != nullptr) ::munmap(p, length);
}

Result<ImageData> ImageData::allocate(size_t size) {
  ImageData image;
  image.size_ = size;
  if (size == 0) return image;
  const size_t huge = hugePageSize();
  if (size < huge) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(platform::osError(errno));
    image.data_ = {static_cast<uint8_t*>(p), detail::Unmap{size}};
    return image;
  }
  const size_t length = (size + huge - 1) / huge * huge;
  auto* data = static_cast<uint8_t*>(mapAligned(length, PROT_READ | PROT_WRITE, 0));
  if (data == nullptr) return std::unexpected(platform::osError(errno));
  image.data_ = {data, detail::Unmap{length}};
  (void)::madvise(data, length, MADV_HUGEPAGE);
  populate(data, length, MADV_POPULATE_WRITE);
  return image;
}

// ---------------------------------------------------------------------------
// Huge pages

bool shmemHugePagesOffered(std::string_view setting) {
  const size_t open = setting.find('[');
  const size_t close = setting.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const std::string_view chosen = setting.substr(open + 1, close - open - 1);
  return chosen == "advise" || chosen == "always" || chosen == "within_size" || chosen == "force";
}

// ---------------------------------------------------------------------------
// Connection set-up

Result<ScreenRecord> screenOfSetup(std::span<const uint8_t> setup, int screen) {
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
  if (!take(size_t{fixed.pixmap_formats_len} * sizeof(xcb_format_t))) {
    return malformed("pixmap formats run past its end");
  }
  std::optional<ScreenRecord> wanted;
  for (int i = 0; i < fixed.roots_len; ++i) {
    const std::string which = "screen " + std::to_string(i);
    xcb_screen_t record;
    if (!take(sizeof record)) return malformed(which + " runs past its end");
    read(at - sizeof record, record);
    for (int d = 0; d < record.allowed_depths_len; ++d) {
      xcb_depth_t depth;
      if (!take(sizeof depth)) return malformed("a depth of " + which + " runs past its end");
      read(at - sizeof depth, depth);
      if (!take(size_t{depth.visuals_len} * sizeof(xcb_visualtype_t))) {
        return malformed("the visuals of " + which + " run past its end");
      }
    }
    if (i == screen) wanted = ScreenRecord{record.root, record.width_in_pixels, record.height_in_pixels};
  }
  if (!wanted) return std::unexpected(Error("no screen " + std::to_string(screen) + " on the server"));
  return *wanted;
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

void XcbConn::Close() {
  if (c_ == nullptr) return;
  xcb_disconnect(c_);
  c_ = nullptr;
}

std::optional<Error> XcbConn::unusable() const {
  if (c_ == nullptr) return Error("connection closed");
  if (int code = xcb_connection_has_error(c_)) return Error(connectionErrorText(code));
  return std::nullopt;
}

bool XcbConn::flush() {
  if (unusable()) return false;
  return xcb_flush(c_) > 0;
}

Result<void*> XcbConn::awaitReply(unsigned int sequence, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!flush()) return std::unexpected(unusable().value_or(Error("connection error")));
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
      return std::unexpected(unusable().value_or(Error("no reply from the X server")));
    }
    if (auto e = unusable()) return std::unexpected(*e);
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

// ---------------------------------------------------------------------------
// Client

ScreenRecord Client::DefaultScreen(Conn& base) {
  auto& conn = xcbConn(base);
  if (conn.raw() == nullptr) return {};
  return screenOfSetup(setupBytes(conn.raw()), conn.screen()).value_or(ScreenRecord{});
}

Result<void> Client::InitSHM(Conn& base) {
  auto& conn = xcbConn(base);
  constexpr std::string_view kPrefix = "Failed to connect to SHM ";
  if (auto r = queryExtension(conn, &xcb_shm_id, "MIT-SHM", replyTimeout_); !r) {
    return std::unexpected(r.error().wrap(kPrefix));
  }
  if (!conn.shmSegment()) {
    const xcb_shm_seg_t name = xcb_generate_id(conn.raw());
    if (name == static_cast<xcb_shm_seg_t>(-1)) {
      Error cause = conn.unusable().value_or(Error("no resource identifier left"));
      return std::unexpected(cause.wrap(kPrefix));
    }
    conn.setShmSegment(name);
  }
  return {};
}

Result<void> Client::InitXinerama(Conn& base) {
  auto& conn = xcbConn(base);
  if (auto r = queryExtension(conn, &xcb_xinerama_id, "XINERAMA", replyTimeout_); !r) {
    return std::unexpected(r.error().wrap("Failed to init Xinerama "));
  }
  conn.setXineramaReady();
  return {};
}

Result<std::vector<ScreenInfo>> Client::QueryScreens(Conn& base) {
  auto& conn = xcbConn(base);
  SigpipeGuard guard;
  auto screens = queryScreens(conn, replyTimeout_);
  conn.dropEvents();
  if (!screens) return std::unexpected(screens.error().wrap("Failed to query screens "));
  return screens;
}

Result<ImageData> Client::GetImageData(Conn& base, int x, int y, int width, int height) {
  auto& conn = xcbConn(base);
  SigpipeGuard guard;
  struct DropEvents {
    XcbConn& conn;
    ~DropEvents() { conn.dropEvents(); }
  } dropEvents{conn};

  auto screens = queryScreens(conn, replyTimeout_);
  if (!screens) return std::unexpected(screens.error().wrap("Failed to query screen "));
  // A XINERAMA that lists no screen (present but inactive) means the root
  // window is the only screen.
  const ScreenInfo first = screens->empty() ? ScreenInfo{} : screens->front();
  const xcb_window_t root = DefaultScreen(conn).root;
  const auto w = static_cast<uint16_t>(width);
  const auto h = static_cast<uint16_t>(height);

  const auto name = conn.shmSegment();
  if (!name) return std::unexpected(Error("Failed to get SHM w/ MIT-SHM is not initialised on this connection"));
  auto seg = Segment::create(conn, size_t{w} * h * 4, log_);
  if (!seg) return std::unexpected(seg.error());
  seg->attachToServer(*name);
  const unsigned int sequence = seg->requestImage(root, static_cast<int16_t>(x + first.xOrg),
                                                  static_cast<int16_t>(y + first.yOrg), w, h);
  auto reply = awaitTyped<xcb_shm_get_image_reply_t>(conn, sequence, replyTimeout_);
  if (!reply) return std::unexpected(reply.error().wrap("Failed to capture image "));
  auto image = seg->copyOut();
  if (!image) return std::unexpected(image.error().wrap("Failed to capture image "));
  return image;
}

}  // namespace orv::x11
