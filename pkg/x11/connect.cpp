// NewConn: DISPLAY, the authority file, the socket and the set-up
// handshake, each bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <source_location>
#include <thread>
#include <utility>

#include "pkg/log/logger.hpp"
#include "pkg/platform/fd.hpp"
#include "pkg/x11/authority.hpp"
#include "pkg/x11/loopback.hpp"
#include "pkg/x11/x11shm.hpp"
#include "pkg/x11/xcb_conn.hpp"

namespace orv::x11 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTcpBasePort = 6000;

using platform::Fd;

// "<call>: <reason>" for errno `code`.
Error callError(std::string_view call, int code) { return platform::osError(code).wrap(std::string(call) + ": "); }

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The protocol client's own notes (standard error in production): a fixed
// prefix and the source position, no date.
void clientNote(int fd, std::string_view text, std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  log::BareLine(fd, "X11: " + std::string(file) + ":" + std::to_string(where.line()) + ": " + std::string(text));
}

// Connects `fd` (non-blocking) to `addr`, waiting until the deadline.
Result<void> connectBy(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(callError("connect", errno));
  pollfd p{fd, POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, msLeft(deadline))) < 0 && errno == EINTR) {
  }
  if (n == 0) return std::unexpected(Error("connect: timed out"));
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) err = errno;
  if (err != 0) return std::unexpected(callError("connect", err));
  return {};
}

std::string localSocketPath(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

// "localhost" or a loopback address: a name for this machine, known
// without a lookup.
bool isLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return isLoopback(v4);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && isLoopback(v6);
}

Result<Fd> connectLocal(int display, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", localSocketPath(display).c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(callError("socket", errno));
  if (auto r = connectBy(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline); !r) {
    return std::unexpected(r.error().wrap(std::string(addr.sun_path) + ": "));
  }
  return fd;
}

// getaddrinfo has no deadline of its own: it runs on a thread of its own
// that frees its result itself if the caller has given up waiting.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
};

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

Result<Addresses> resolve(const std::string& host, int port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    std::lock_guard lock(lookup->mu);
    if (lookup->abandoned) {
      if (rc == 0) ::freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_one();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    lookup->abandoned = true;
    return std::unexpected(Error("lookup " + host + ": timed out"));
  }
  if (lookup->rc != 0) return std::unexpected(Error("lookup " + host + ": " + ::gai_strerror(lookup->rc)));
  return Addresses(lookup->result, &::freeaddrinfo);
}

// Whether `addr` is an address of this machine: a loopback one, or one of
// its interfaces' (`ifaddrs`, from getifaddrs).
bool isOwnAddress(const sockaddr* addr, const ifaddrs* interfaces) {
  if (addr->sa_family == AF_INET) {
    const in_addr in = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    if (isLoopback(in)) return true;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == in.s_addr) {
        return true;
      }
    }
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (isLoopback(in6)) return true;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET6 &&
          IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &in6)) {
        return true;
      }
    }
  }
  return false;
}

// Whether the host's addresses hold one of this machine's.
bool namesThisMachine(const addrinfo* addrs) {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) interfaces = nullptr;
  bool own = false;
  for (const addrinfo* a = addrs; a != nullptr && !own; a = a->ai_next) own = isOwnAddress(a->ai_addr, interfaces);
  if (interfaces != nullptr) ::freeifaddrs(interfaces);
  return own;
}

Result<Fd> connectTcp(const std::string& host, const addrinfo* addrs, Clock::time_point deadline) {
  Error last("connect: no address for " + host);
  for (const addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      last = callError("socket", errno);
      continue;
    }
    if (auto r = connectBy(fd.get(), a->ai_addr, a->ai_addrlen, deadline); !r) {
      last = r.error();
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return std::unexpected(last);
}

// Reads `n` bytes from the non-blocking `fd` by the deadline.
bool readBy(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got > 0) {
      out += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) == 0) return false;
  }
  return true;
}

// What the server says when it refuses a client with `auth`, asked on the
// connection `fd` of its own (non-blocking): nothing when it lets the
// client in or when its answer cannot be had. libxcb writes that reason to
// standard error by itself at every refused handshake, so the client asks
// first and hands libxcb only servers that have let it in.
std::optional<std::string> refusalReason(int fd, const std::optional<Cookie>& cookie, Clock::time_point deadline) {
  const std::string name = cookie ? cookie->name : "", data = cookie ? cookie->data : "";
  auto padded = [](std::string s) { return s.append((4 - s.size() % 4) % 4, '\0'); };
  std::string request(12, '\0');
  request[0] = 'l';  // little-endian
  request[2] = 11;   // protocol 11.0
  request[6] = static_cast<char>(name.size());
  request[7] = static_cast<char>(name.size() >> 8);
  request[8] = static_cast<char>(data.size());
  request[9] = static_cast<char>(data.size() >> 8);
  request += padded(name) + padded(data);
  if (!platform::writeAll(fd, request)) return std::nullopt;
  uint8_t header[8];
  if (!readBy(fd, header, sizeof header, deadline)) return std::nullopt;
  const uint8_t status = header[0];  // 0 failed, 1 success, 2 authenticate
  if (status == 1) return std::nullopt;
  const size_t length = (size_t{header[6]} | size_t{header[7]} << 8) * 4;
  const size_t reasonLength = std::min<size_t>(status == 0 ? header[1] : length, std::min<size_t>(length, 1024));
  std::string reason(reasonLength, '\0');
  if (!readBy(fd, reinterpret_cast<uint8_t*>(reason.data()), reason.size(), deadline)) return std::nullopt;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\0' || reason.back() == ' ')) reason.pop_back();
  return reason.empty() ? "no reason given" : reason;
}

// Runs the set-up handshake on `fd` (which xcb takes over) and cuts the
// socket off at the deadline, so a server that accepted but never answers
// cannot hold the caller. The watchdog shuts the socket down through a
// descriptor of its own, never a number xcb may have closed and reused.
xcb_connection_t* handshake(int fd, xcb_auth_info_t* auth, Clock::time_point deadline, bool& timedOut) {
  Fd spare(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return finished; })) {
      timedOut = true;
      if (spare.get() >= 0) ::shutdown(spare.get(), SHUT_RDWR);
    }
  });
  xcb_connection_t* c = xcb_connect_to_fd(fd, auth);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  return c;
}

// How the display is reached. Over TCP the server cannot learn the agent's
// user, and so refuses the agent's private segment: a host that names this
// machine (localhost, a loopback address, its own name or one of its
// addresses) is reached through the local socket where that answers.
class Route {
 public:
  // The route for `name`; looking the host up (only where it is needed to
  // tell whether it names this machine) may fail.
  static Result<Route> choose(const DisplayName& name, Clock::time_point deadline) {
    Route route(name, deadline);
    route.local_ = name.host.empty();
    if (!route.local_) {
      route.thisMachine_ = isLoopbackHost(name.host);
      if (!route.thisMachine_) {
        if (auto r = route.lookUp(); !r) return std::unexpected(r.error());
        route.thisMachine_ = namesThisMachine(route.addrs_.get());
      }
      route.local_ = route.thisMachine_;
    }
    return route;
  }

  // A socket to the server: the local one, else (or where this machine's
  // local socket does not answer) TCP, which then stays the route.
  Result<Fd> open() {
    Result<Fd> fd = std::unexpected(Error("not connected"));
    if (local_) fd = connectLocal(name_.display, deadline_);
    if (!local_ || (!fd && thisMachine_)) {
      local_ = false;
      if (auto r = lookUp(); !r) return std::unexpected(r.error());
      fd = connectTcp(name_.host, addrs_.get(), deadline_);
    }
    return fd;
  }

  // Another socket the way open() went.
  Result<Fd> again() {
    return local_ ? connectLocal(name_.display, deadline_) : connectTcp(name_.host, addrs_.get(), deadline_);
  }

  bool local() const { return local_; }
  bool thisMachine() const { return thisMachine_; }

 private:
  Route(const DisplayName& name, Clock::time_point deadline) : name_(name), deadline_(deadline) {}

  Result<void> lookUp() {
    if (addrs_) return {};
    auto r = resolve(name_.host, kTcpBasePort + name_.display, deadline_);
    if (!r) return std::unexpected(r.error());
    addrs_ = std::move(*r);
    return {};
  }

  DisplayName name_;
  Clock::time_point deadline_;
  bool local_ = false;
  bool thisMachine_ = false;
  Addresses addrs_{nullptr, &::freeaddrinfo};
};

// The user the X server at the other end of the local socket `fd` runs as.
std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// The connection libxcb gets once the server has let the client in on
// `probe`, made into ours by `own` as soon as there is one, so it is closed
// on every way out. The probe stays open until the connection is set up: an
// X server whose last client leaves resets itself, and drops whoever
// connects meanwhile (Xorg and Xvfb without -noreset, before the player has
// connected).
Result<std::unique_ptr<XcbConn>> admitAndSetUp(Route& route, const Fd& probe, std::optional<Cookie> cookie,
                                               Clock::time_point deadline, Duration timeout,
                                               const std::function<std::unique_ptr<XcbConn>(xcb_connection_t*)>& own) {
  SigpipeGuard guard;
  if (auto reason = refusalReason(probe.get(), cookie, deadline)) {
    return std::unexpected(Error("X server refused the connection: " + *reason));
  }
  auto fd = route.again();
  if (!fd) return std::unexpected(fd.error());
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  }
  bool timedOut = false;
  auto conn = own(handshake(fd->release(), cookie ? &auth : nullptr, deadline, timedOut));
  if (timedOut)
    return std::unexpected(Error("no answer from the X server within " + platform::formatDuration(timeout)));
  if (int code = xcb_connection_has_error(conn->raw())) return std::unexpected(Error(connectionErrorText(code)));
  return conn;
}

// The display: the one given, else DISPLAY's (read now, so a changed
// DISPLAY is followed).
std::string displayOf(const std::optional<std::string>& given) {
  if (given) return *given;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

// Says once a connection why its captures will fail: a display reached
// over TCP.
void warnAboutTcp(const log::Logger& log, const std::string& displayText, const Route& route, int display) {
  if (route.local()) return;
  if (route.thisMachine()) {
    log.Errorf(
        "DISPLAY={} reaches the X server over TCP, where it cannot tell the agent's user and refuses its "
        "private capture segment: every capture will fail. Let the server listen on {} and use DISPLAY=:{}",
        displayText, localSocketPath(display), display);
  } else {
    log.Errorf(
        "DISPLAY={} names an X server on another machine, which cannot attach this machine's shared "
        "memory: every capture will fail. Run the agent on the X server's machine with DISPLAY=:{}",
        displayText, display);
  }
}

}  // namespace

Result<DisplayName> parseDisplayName(std::string_view name) {
  auto bad = [&] { return std::unexpected(Error("bad display name \"" + std::string(name) + "\"")); };
  if (name.empty()) return std::unexpected(Error("DISPLAY is not set"));
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return bad();
  DisplayName out;
  std::string_view host = name.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != "unix") out.host = host;
  auto number = [](std::string_view digits, int max, int& value) {
    if (digits.empty() || digits.size() > 5) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && value >= 0 && value <= max;
  };
  std::string_view rest = name.substr(colon + 1);
  std::string_view screen;
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    screen = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    if (!number(screen, 255, out.screen)) return bad();
  }
  if (!number(rest, 65535 - kTcpBasePort, out.display)) return bad();
  return out;
}

Result<std::unique_ptr<Conn>> Client::NewConn() {
  // Each note once while its reason stays the same.
  auto note = [this](std::string& noted, const std::string& text, std::string_view then = {}) {
    std::lock_guard lock(notesMu_);
    if (text == noted) return;
    noted = text;
    clientNote(options_.noteFd, text);
    if (!then.empty()) clientNote(options_.noteFd, then);
  };
  // The monitor's own line is the same for every cause: the note says which.
  auto failed = [&](const Error& cause) {
    note(failureNoted_, cause.text());
    return std::unexpected(cause.wrap("Failed to initialise client "));
  };
  const std::string displayText = displayOf(options_.display);
  auto name = parseDisplayName(displayText);
  if (!name) return failed(name.error());

  const auto deadline = Clock::now() + options_.connectTimeout;
  auto route = Route::choose(*name, deadline);
  if (!route) return failed(route.error());
  auto probe = route->open();
  if (!probe) return failed(probe.error());
  const auto serverUid = route->local() ? peerUid(probe->get()) : std::nullopt;

  auto unreadable = [&](const std::string& reason) {
    note(unreadableNoted_, "Could not get authority info: " + reason, "Trying connection without authority info...");
  };
  auto cookie = [&] {
    // One NewConn at a time reads the file, within what is left of the time
    // to connect.
    std::lock_guard lock(authorityMu_);
    const auto left = std::max<Duration>(Duration::zero(), deadline - Clock::now());
    return findCookie(authAddress(probe->get(), route->local()), name->display, options_.authorityFile, authority_,
                      left, unreadable);
  }();
  if (!cookie) return failed(cookie.error());

  auto conn = admitAndSetUp(
      *route, *probe, std::move(*cookie), deadline, options_.connectTimeout,
      [&](xcb_connection_t* c) { return std::make_unique<XcbConn>(c, name->screen, serverUid, displayText); });
  if (!conn) return failed(conn.error());
  // The set-up is the server's word: nothing of it is used before it has
  // been walked against its own length.
  if (auto screen = screenOfSetup(setupBytes((*conn)->raw()), name->screen); !screen) return failed(screen.error());
  warnAboutTcp(options_.log, displayText, *route, name->display);
  std::lock_guard lock(notesMu_);
  unreadableNoted_.clear();
  failureNoted_.clear();
  return std::move(*conn);
}

}  // namespace orv::x11
