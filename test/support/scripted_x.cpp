/*
 * Plays an X server for one client at a time on a thread of its own, with answers that a test can
 * change while it runs. SetupBuilder makes the set-up block, whose claims may differ from the
 * bytes present; the server then hands out one end of a socket pair or listens on a display's
 * socket. Each connection goes through serve: the set-up exchange first, then a loop that reads a
 * request and may reply. The scripted values are shared under mu_, and changed_ wakes a capture
 * that is being held back. On destruction the sockets are shut down first, so that blocked calls
 * return and the thread can be joined.
 */
#include "test/support/scripted_x.hpp"

#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace orv::testsupport {
namespace {

// Clients learn these major opcodes from the answer to QueryExtension, so they need only differ
// from each other and lie in the extensions' range, 128 and up.
constexpr uint8_t kShmOpcode = 130, kXineramaOpcode = 131, kSaverOpcode = 132, kDpmsOpcode = 133, kRandrOpcode = 134;
constexpr uint8_t kShmFirstError = 150, kRandrFirstError = 160;
constexpr uint8_t kGetScreenSaver = 108;
// Output i has the id 0x300 + i, so the third is 0x302; GetOutputInfo subtracts the base to get
// the index back.
constexpr uint32_t kFirstOutput = 0x300, kConfigTimestamp = 42;
constexpr uint8_t kBadMatch = 8;
// Sizes in bytes of the set-up's records; the fixed part includes the 8 bytes that its length
// field leaves out.
constexpr size_t kFixedSetup = 40, kScreen = 40, kDepth = 8, kVisual = 24, kFormat = 8;

// Writes in this machine's byte order and checks no bounds: `out` must already reach past `at`
// plus the value's size.
template <class T>
void put(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Gives zero when the value would reach past the end, so a field absent from a short request reads
// as 0.
template <class T>
T get(const std::vector<uint8_t>& in, size_t at) {
  T value{};
  if (at + sizeof value <= in.size()) std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}

// Where the first screen's record starts in a set-up.
size_t screenAt(const std::vector<uint8_t>& setup) {
  // The vendor string is padded to a multiple of 4: a length of 5 with 2 formats gives 40 + 8 + 16
  // = 64.
  return kFixedSetup + (get<uint16_t>(setup, 24) + 3u) / 4 * 4 + size_t{get<uint8_t>(setup, 29)} * kFormat;
}

// Sends all of `bytes`; false once the client has gone (which raises no
// SIGPIPE: a client may hang up at any point).
bool send(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What shmat returns on failure; it also marks a moved-from Attached, so that its destructor
// detaches nothing.
void* const kNotAttached = reinterpret_cast<void*>(-1);

// A segment the client named, attached here from its Attach to its Detach
// or the connection's end, as a server holds it.
struct Attached {
  // A failed attach is not reported here: the entry stays with kNotAttached, and a GetImage naming
  // it gets an error.
  Attached(uint32_t named, int id) : name(named), addr(::shmat(id, nullptr, 0)) {}
  Attached(Attached&& other) noexcept : name(other.name), addr(std::exchange(other.addr, kNotAttached)) {}
  // Swapping hands the old mapping to `other`, whose destructor detaches it; erase_if relies on
  // this when it closes gaps in the list.
  Attached& operator=(Attached&& other) noexcept {
    std::swap(name, other.name);
    std::swap(addr, other.addr);
    return *this;
  }
  ~Attached() {
    if (addr != kNotAttached) ::shmdt(addr);
  }

  uint32_t name;
  void* addr;
};

}  // namespace

// The counts go into the header as claimed even when bodyBytes makes the body too small for them.
// Each record is written only if it fits, so a cut-off set-up can be built without writing past
// its end.
std::vector<uint8_t> SetupBuilder::build() const {
  // What the claims add up to: the first screen holds the depths, the
  // first depth the visuals; further screens are bare.
  size_t truth = (vendorLen + 3u) / 4 * 4 + formats * kFormat;
  // With a vendor length of 5 and one each of format, screen, depth and visual: 8 + 8 + 40 + 8 +
  // 24 = 88 bytes.
  if (screens > 0) truth += screens * kScreen + depths * kDepth + (depths > 0 ? visuals * kVisual : 0);
  const size_t body = bodyBytes != 0 ? bodyBytes : truth;
  std::vector<uint8_t> setup(kFixedSetup + body);
  setup[0] = 1;  // success
  put<uint16_t>(setup, 2, 11);
  // The length counts 4-byte units after the first 8 bytes: a set-up of 128 bytes has 30. A
  // nonzero lengthField replaces it, right or wrong.
  put<uint16_t>(setup, 6, lengthField != 0 ? lengthField : static_cast<uint16_t>((setup.size() - 8) / 4));
  put<uint32_t>(setup, 12, 0x00200000);  // resource id base
  put<uint32_t>(setup, 16, 0x001fffff);  // resource id mask
  put<uint16_t>(setup, 24, vendorLen);
  put<uint16_t>(setup, 26, 0xffff);  // maximum request length
  setup[28] = screens;
  setup[29] = formats;
  setup[32] = setup[33] = 32;  // bitmap scanline unit and pad
  setup[34] = 8;
  setup[35] = 255;
  const size_t formatAt = kFixedSetup + (vendorLen + 3u) / 4 * 4;
  if (formats > 0 && formatAt + kFormat <= setup.size()) {
    setup[formatAt] = 24;
    setup[formatAt + 1] = 32;  // bits per pixel
    setup[formatAt + 2] = 32;  // scanline pad
  }
  const size_t screenAt = formatAt + formats * kFormat;
  if (screens > 0 && screenAt + kScreen <= setup.size()) {
    put<uint32_t>(setup, screenAt, 0x100);  // root
    put<uint16_t>(setup, screenAt + 20, width);
    put<uint16_t>(setup, screenAt + 22, height);
    setup[screenAt + 38] = 24;  // root depth
    setup[screenAt + 39] = depths;
    const size_t depthAt = screenAt + kScreen;
    if (depths > 0 && depthAt + kDepth <= setup.size()) {
      setup[depthAt] = 24;
      put<uint16_t>(setup, depthAt + 2, visuals);
    }
  }
  return setup;
}

ScriptedXServer::ScriptedXServer(std::vector<uint8_t> setup, uint32_t xineramaClaimed, uint32_t xineramaSent)
    : setup_(std::move(setup)), claimed_(xineramaClaimed), sent_(xineramaSent) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  clientFd_ = fds[0];
  serverFd_.reset(fds[1]);
  servingFd_ = fds[1];
  // Runs before the thread starts, so it needs no lock.
  sizeFromSetup();
  thread_ = std::thread([this] { serve(serverFd_.get()); });
}

ScriptedXServer::ScriptedXServer(int display, std::vector<uint8_t> setup) : setup_(std::move(setup)) {
  display_ = display;
  sizeFromSetup();
  ::mkdir("/tmp/.X11-unix", 01777);
  socketPath_ = "/tmp/.X11-unix/X" + std::to_string(display);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
  listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_.valid() || ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), 8) != 0) {
    error_ = "cannot listen on " + socketPath_ + ": " + platform::errnoText(errno);
    // The path may belong to another server; with it cleared, the destructor does not unlink that
    // server's socket.
    socketPath_.clear();
    return;
  }
  thread_ = std::thread([this] {
    // A connection let in that had sent nothing when the next one came (a
    // client that asked whether it is let in, and holds that connection
    // open while it makes its real one): kept open, unserved, until the
    // next such one.
    platform::Fd parked;
    while (!ending_) {
      platform::Fd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        // An interrupted call or a client that gave up early is no reason to stop; other errors,
        // such as the one after the destructor's shutdown, end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      servingFd_ = conn.get();
      if (!ending_ && serve(conn.get(), listenFd_.get()) == Served::kParked) parked = std::move(conn);
      // From here dropConnection finds no descriptor, rather than a number that may since have
      // been reused.
      servingFd_ = -1;
    }
  });
}

// Tries displays 4000 to 4099 and returns null when none can be had. The access check only skips
// numbers plainly in use; bind decides, so a number taken in between shows as an error and the
// next one is tried. Each attempt gets its own copy of the set-up.
std::unique_ptr<ScriptedXServer> ScriptedXServer::onFreeDisplay(std::vector<uint8_t> setup) {
  for (int number = 4000; number < 4100; ++number) {
    if (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) continue;
    auto server = std::make_unique<ScriptedXServer>(number, setup);
    if (server->error().empty()) return server;
  }
  return nullptr;
}

ScriptedXServer::~ScriptedXServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a capture between testing its condition and going to sleep cannot
    // miss the wake-up.
    ending_ = true;
  }
  changed_.notify_all();
  // Shutting down, unlike closing, wakes a thread blocked on the socket and keeps the descriptor
  // number taken until the thread is joined.
  if (listenFd_.valid()) ::shutdown(listenFd_.get(), SHUT_RDWR);
  if (serverFd_.valid()) ::shutdown(serverFd_.get(), SHUT_RDWR);
  dropConnection();
  if (thread_.joinable()) thread_.join();
  if (clientFd_ >= 0) ::close(clientFd_);
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

// Leaves the size as it was when the set-up claims no screen or is too short to hold one.
void ScriptedXServer::sizeFromSetup() {
  const size_t at = screenAt(setup_);
  if (setup_.size() >= at + kScreen && setup_[28] > 0) {
    width_ = get<uint16_t>(setup_, at + 20);
    height_ = get<uint16_t>(setup_, at + 22);
  }
}

void ScriptedXServer::answer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = a;
}

void ScriptedXServer::resize(uint16_t width, uint16_t height) {
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
}

// Once set, even to an empty list, these replace the constructor's claimed and sent counts in the
// answer to QueryScreens.
void ScriptedXServer::heads(std::vector<Rect> heads) {
  std::lock_guard lock(mu_);
  heads_ = std::move(heads);
}

void ScriptedXServer::answerCaptures(bool answer) {
  {
    std::lock_guard lock(mu_);
    answerCaptures_ = answer;
  }
  changed_.notify_all();
}

void ScriptedXServer::fill(uint32_t pixel) {
  std::lock_guard lock(mu_);
  pixel_ = pixel;
}

void ScriptedXServer::viewers(ViewerScript script) {
  std::lock_guard lock(mu_);
  viewers_ = std::move(script);
}

// The shutdown ends a blocked read or send, but serve may be waiting on changed_ with a held-back
// capture instead; the raised count in drops_ ends that wait.
void ScriptedXServer::dropConnection() {
  if (const int fd = servingFd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    ++drops_;
  }
  changed_.notify_all();
}

int ScriptedXServer::served() const {
  std::lock_guard lock(mu_);
  return served_;
}

std::vector<Rect> ScriptedXServer::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

// Serves one connection until it ends. With a listenFd it can return kParked instead, after the
// set-up and before any request, so that the caller can turn to the next client.
ScriptedXServer::Served ScriptedXServer::serve(int fd, int listenFd) {
  uint8_t request[12];
  if (!readAll(fd, request, sizeof request)) return Served::kDone;
  uint16_t nameLen, dataLen;
  std::memcpy(&nameLen, request + 6, 2);
  std::memcpy(&dataLen, request + 8, 2);
  // Name and data are each padded to a multiple of 4: 18 and 16 bytes take 20 + 16 = 36. They are
  // read to reach the end of the request, and their content is not looked at.
  std::vector<uint8_t> auth((nameLen + 3u) / 4 * 4 + (dataLen + 3u) / 4 * 4);
  if (!auth.empty() && !readAll(fd, auth.data(), auth.size())) return Served::kDone;

  std::vector<uint8_t> setup;
  {
    std::lock_guard lock(mu_);
    if (answer_ == Answer::kHangUp) return Served::kDone;
    if (answer_ == Answer::kRefuse) {
      const std::string reason = "scripted refusal";
      // The first byte stays 0, which means refused. The 16-character reason makes 24 bytes in all
      // and a length field of 4.
      setup.assign(8 + (reason.size() + 3) / 4 * 4, 0);
      setup[1] = static_cast<uint8_t>(reason.size());
      put<uint16_t>(setup, 2, 11);
      put<uint16_t>(setup, 6, static_cast<uint16_t>((setup.size() - 8) / 4));
      std::memcpy(setup.data() + 8, reason.data(), reason.size());
      (void)send(fd, setup);
      return Served::kDone;
    }
    setup = setup_;
    // The current size goes over the one in the set-up, so a client connecting after resize() sees
    // the new screen.
    const size_t at = screenAt(setup);
    if (setup.size() >= at + kScreen && setup[28] > 0) {
      put<uint16_t>(setup, at + 20, width_);
      put<uint16_t>(setup, at + 22, height_);
    }
  }
  if (!send(fd, setup)) return Served::kDone;
  if (listenFd >= 0) {
    pollfd p[2] = {{fd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    // Data or a hang-up on this connection comes first; it is parked only while it is silent and
    // another client is waiting.
    if (p[0].revents == 0 && p[1].revents != 0) return Served::kParked;
  }

  std::vector<Attached> segments;
  ViewerScript offered;  // as the connection began
  {
    std::lock_guard lock(mu_);
    // QueryExtension goes by this copy and the other requests by viewers_, so a later script
    // changes the values on an open connection but not which extensions it is told of.
    offered = viewers_;
  }
  // Requests are numbered from 1, and those that get no reply count too; otherwise the client
  // would match later replies to the wrong requests.
  for (uint16_t sequence = 1;; ++sequence) {
    uint8_t header[4];
    if (!readAll(fd, header, sizeof header)) return Served::kDone;
    // Counted at the first request, so a client that leaves after the set-up is not counted.
    if (sequence == 1) {
      std::lock_guard lock(mu_);
      ++served_;
    }
    uint16_t length;
    std::memcpy(&length, header + 2, sizeof length);
    // The length is in 4-byte units and includes the header already read: 6 means 20 more bytes.
    std::vector<uint8_t> body(length >= 1 ? length * 4u - 4 : 0);
    if (!body.empty() && !readAll(fd, body.data(), body.size())) return Served::kDone;
    // A reply has at least 32 bytes; bytes 4 to 7 count the 4-byte units beyond them and stay 0
    // unless a branch appends data.
    std::vector<uint8_t> reply(32);
    reply[0] = 1;
    put<uint16_t>(reply, 2, sequence);
    // Turns the prepared reply into an error, with the request's major and minor opcodes. An error
    // is exactly 32 bytes, so this must come before any resize.
    auto error = [&](uint8_t code) {
      reply[0] = 0;
      reply[1] = code;
      reply[10] = header[0];
      put<uint16_t>(reply, 8, header[1]);
    };
    // Held while the reply is made; each `continue` below releases it and sends nothing.
    std::unique_lock lock(mu_);
    if (header[0] == 98) {  // QueryExtension
      const std::string name(reinterpret_cast<const char*>(body.data()) + 4,
                             std::min<size_t>(get<uint16_t>(body, 0), body.size() - 4));
      if (name == "MIT-SHM" || name == "XINERAMA") {
        // Present, major opcode and, in byte 11, the first error. For an unknown name all stay 0,
        // which means the extension is absent.
        reply[8] = 1;
        reply[9] = name == "MIT-SHM" ? kShmOpcode : kXineramaOpcode;
        reply[11] = name == "MIT-SHM" ? kShmFirstError : 0;
      } else if ((name == "MIT-SCREEN-SAVER" && offered.saver) || (name == "DPMS" && offered.dpms) ||
                 (name == "RANDR" && offered.randr)) {
        reply[8] = 1;
        reply[9] = name == "RANDR" ? kRandrOpcode : name == "DPMS" ? kDpmsOpcode : kSaverOpcode;
        reply[11] = name == "RANDR" ? kRandrFirstError : 0;
      }
    } else if ((header[0] == kGetScreenSaver || header[0] == kSaverOpcode || header[0] == kDpmsOpcode ||
                header[0] == kRandrOpcode) &&
               !viewers_.answer) {
      // The client is left waiting for its reply, while the connection stays open and later
      // requests are still read.
      continue;
    } else if (header[0] == kGetScreenSaver) {
      put<uint16_t>(reply, 8, viewers_.saverTimeout);
      put<uint16_t>(reply, 10, viewers_.saverTimeout);
      reply[12] = reply[13] = 1;
    } else if (header[0] == kSaverOpcode && header[1] == 1) {  // QueryInfo
      reply[1] = viewers_.saverState;
      reply[24] = viewers_.saverKind;
    } else if (header[0] == kDpmsOpcode && header[1] == 7) {  // Info
      put<uint16_t>(reply, 8, viewers_.dpmsLevel);
      reply[10] = viewers_.dpmsEnabled ? 1 : 0;
    } else if (header[0] == kDpmsOpcode && header[1] == 2) {  // GetTimeouts
      for (size_t i = 0; i < 3; ++i) put<uint16_t>(reply, 8 + 2 * i, viewers_.dpmsTimeouts[i]);
    } else if (header[0] == kRandrOpcode && header[1] == 0) {  // QueryVersion
      put<uint32_t>(reply, 8, 1);
      put<uint32_t>(reply, 12, viewers_.randrMinor);
    } else if (header[0] == kRandrOpcode && header[1] == 25) {  // GetScreenResourcesCurrent
      std::vector<uint32_t> crtcs = viewers_.crtcs;
      // Without a scripted list, each CRTC that an output uses is listed once, in order: outputs
      // on 5, 0, 5 and 7 give 5 and 7.
      if (crtcs.empty()) {
        for (const auto& o : viewers_.outputs) {
          if (o.crtc != 0 && std::find(crtcs.begin(), crtcs.end(), o.crtc) == crtcs.end()) crtcs.push_back(o.crtc);
        }
      }
      const size_t outputs = viewers_.outputs.size();
      put<uint32_t>(reply, 12, kConfigTimestamp);
      put<uint16_t>(reply, 16, static_cast<uint16_t>(crtcs.size()));
      // Only this count can be overclaimed; the length below matches the ids sent, so 2 CRTCs and
      // 3 outputs give 5 units and 52 bytes.
      put<uint16_t>(reply, 18, static_cast<uint16_t>(outputs + viewers_.outputsOverclaimed));
      put<uint32_t>(reply, 4, static_cast<uint32_t>(crtcs.size() + outputs));
      reply.resize(32 + 4 * (crtcs.size() + outputs));
      for (size_t i = 0; i < crtcs.size(); ++i) put<uint32_t>(reply, 32 + 4 * i, crtcs[i]);
      for (size_t i = 0; i < outputs; ++i) {
        put<uint32_t>(reply, 32 + 4 * (crtcs.size() + i), kFirstOutput + static_cast<uint32_t>(i));
      }
    } else if (header[0] == kRandrOpcode && header[1] == 31) {  // GetOutputPrimary
      const int p = viewers_.primary;
      put<uint32_t>(reply, 8, p < 0 ? 0 : kFirstOutput + static_cast<uint32_t>(p));
    } else if (header[0] == kRandrOpcode && header[1] == 9) {  // GetOutputInfo
      // Unsigned, so an id below the base wraps to a huge index and the one comparison rejects it
      // as well.
      const uint32_t index = get<uint32_t>(body, 0) - kFirstOutput;
      if (index >= viewers_.outputs.size()) {
        error(kRandrFirstError);  // BadOutput
      } else if (viewers_.shortOutputInfo) {
        // Reports success but stays at 32 bytes, 4 short of the fixed part that the full answer
        // has.
        reply[1] = 0;
      } else {
        const auto& o = viewers_.outputs[index];
        // The name is padded to a multiple of 4: 6 characters make 36 + 8 = 44 bytes and a length
        // of 3.
        reply.resize(36 + (o.name.size() + 3) / 4 * 4);
        put<uint32_t>(reply, 12, o.crtc);
        reply[24] = o.connection;
        put<uint16_t>(reply, 34, static_cast<uint16_t>(o.name.size() + viewers_.nameOverclaimed));
        std::memcpy(reply.data() + 36, o.name.data(), o.name.size());
        put<uint32_t>(reply, 4, static_cast<uint32_t>((reply.size() - 32) / 4));
      }
    } else if (header[0] == 14) {  // GetGeometry
      reply[1] = 24;
      put<uint32_t>(reply, 8, get<uint32_t>(body, 0));
      put<uint16_t>(reply, 16, width_);
      put<uint16_t>(reply, 18, height_);
    } else if (header[0] == kXineramaOpcode && header[1] == 5) {  // QueryScreens
      // Without scripted heads, sent_ copies of the whole screen go out while the count says
      // claimed_, so the two may disagree.
      const auto heads = heads_.value_or(std::vector<Rect>(sent_, Rect{0, 0, width_, height_}));
      const auto sent = static_cast<uint32_t>(heads.size());
      // Each head takes 8 bytes, two units of the length.
      put<uint32_t>(reply, 4, sent * 2);
      put<uint32_t>(reply, 8, heads_ ? sent : claimed_);
      for (const Rect& head : heads) {
        std::vector<uint8_t> entry(8);
        put<int16_t>(entry, 0, head.x);
        put<int16_t>(entry, 2, head.y);
        put<uint16_t>(entry, 4, head.width);
        put<uint16_t>(entry, 6, head.height);
        reply.insert(reply.end(), entry.begin(), entry.end());
      }
    } else if (header[0] == kShmOpcode && header[1] == 1) {  // Attach
      segments.emplace_back(get<uint32_t>(body, 0), static_cast<int>(get<uint32_t>(body, 4)));
      continue;
    } else if (header[0] == kShmOpcode && header[1] == 2) {  // Detach
      // Erasing the entry detaches the segment through its destructor.
      std::erase_if(segments, [&](const Attached& a) { return a.name == get<uint32_t>(body, 0); });
      continue;
    } else if (header[0] == kShmOpcode && header[1] == 4) {  // GetImage
      // The screen as it is when asked; held back, the answer waits, and
      // every later request behind it, until captures are answered again.
      const uint32_t pixel = pixel_;
      // Only drops after this point end the wait. Waiting releases mu_, so the test can still
      // change the script meanwhile.
      const int drops = drops_;
      changed_.wait(lock, [&] { return answerCaptures_ || ending_ || drops_ != drops; });
      // Woken by a drop or by the destructor with captures still held back: the connection ends
      // without an answer.
      if (!answerCaptures_) return Served::kDone;
      const auto x = get<int16_t>(body, 4), y = get<int16_t>(body, 6);
      const auto w = get<uint16_t>(body, 8), h = get<uint16_t>(body, 10);
      const uint32_t name = get<uint32_t>(body, 20);
      auto seg = std::find_if(segments.begin(), segments.end(), [&](const Attached& a) { return a.name == name; });
      // The sums are computed as int and cannot wrap; an area that ends exactly at the screen's
      // edge is allowed.
      if (x < 0 || y < 0 || x + w > width_ || y + h > height_) {
        error(kBadMatch);
      } else if (seg == segments.end() || seg->addr == kNotAttached) {
        error(kShmFirstError);  // BadShmSeg
      } else {
        auto* p = static_cast<uint8_t*>(seg->addr);
        // Pixels take 4 bytes each, so 100 by 50 fills 20000 bytes, the size reported below. They
        // are in place before the reply tells the client to look.
        for (size_t i = 0; i < size_t{w} * h; ++i) std::memcpy(p + i * 4, &pixel, 4);
        reply[1] = 24;
        put<uint32_t>(reply, 12, uint32_t{w} * h * 4);
        // Recorded before the reply goes out, so a test whose client has its answer finds the
        // capture in captures().
        captures_.push_back({x, y, w, h});
      }
    } else {
      // Other requests get neither a reply nor an error, which suits those that expect none.
      continue;
    }
    // Sending can block while the client does not read; holding the lock then would also block the
    // test's calls and the destructor.
    lock.unlock();
    if (!send(fd, reply)) return Served::kDone;
  }
}

}  // namespace orv::testsupport
