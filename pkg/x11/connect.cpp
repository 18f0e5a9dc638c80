// NewConn: DISPLAY, the authority file, the socket and the set-up
// handshake, each bounded in time.
#include <X11/Xauth.h>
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
#include "pkg/x11/x11shm.hpp"
#include "pkg/x11/xcb_conn.hpp"

namespace orv::x11 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTcpBasePort = 6000;
constexpr std::string_view kCookieProtocol = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t kFamilyInternet = 0;
constexpr uint16_t kFamilyInternet6 = 6;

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
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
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
    if ((ntohl(in.s_addr) >> 24) == 127) return true;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == in.s_addr) {
        return true;
      }
    }
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127)) return true;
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

// The authority file's address for this connection: the host name for a
// local one (a loopback peer counts as local), else the peer's address.
AuthAddress authAddress(int fd, bool local) {
  auto localHost = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) < 0) return AuthAddress{FamilyLocal, ""};
    return AuthAddress{FamilyLocal, name};
  };
  if (local) return localHost();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return localHost();
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    if ((ntohl(in.s_addr) >> 24) == 127) return localHost();
    return {kFamilyInternet, std::string(reinterpret_cast<const char*>(&in), 4)};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return localHost();
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      if (in6.s6_addr[12] == 127) return localHost();
      return {kFamilyInternet, std::string(reinterpret_cast<const char*>(in6.s6_addr) + 12, 4)};
    }
    return {kFamilyInternet6, std::string(reinterpret_cast<const char*>(in6.s6_addr), 16)};
  }
  return localHost();
}

// The authority file: the one given, else the environment's.
std::optional<std::string> authorityFileName(const std::optional<std::string>& given) {
  if (given) return given;
  if (const char* f = std::getenv("XAUTHORITY"); f != nullptr && *f != '\0') return f;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.Xauthority";
  }
  return std::nullopt;
}

// The cookie for the display from the file `given` (or the environment's),
// none when the file holds no entry for it or cannot be read (then
// `unreadable` is told why). An entry of another protocol is an error.
Result<std::optional<Cookie>> findCookie(const AuthAddress& where, int display, const std::optional<std::string>& given,
                                         const std::function<void(const std::string&)>& unreadable) {
  auto fileName = authorityFileName(given);
  if (!fileName) {
    unreadable("neither XAUTHORITY nor HOME is set");
    return std::nullopt;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(fileName->c_str(), "rbe"), &std::fclose);
  if (!file) {
    unreadable(platform::pathError("open", *fileName, errno).text());
    return std::nullopt;
  }
  return cookieFromAuthority(file.get(), where, display);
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

}  // namespace

Result<std::optional<Cookie>> cookieFromAuthority(std::FILE* file, const AuthAddress& where, int display) {
  const std::string number = std::to_string(display);
  while (Xauth* raw = XauReadAuth(file)) {
    std::unique_ptr<Xauth, decltype(&XauDisposeAuth)> entry(raw, &XauDisposeAuth);
    auto field = [](const char* p, unsigned short n) { return std::string_view(p, n); };
    const bool hostMatches =
        entry->family == FamilyWild ||
        (entry->family == where.family && field(entry->address, entry->address_length) == where.address);
    const bool displayMatches = entry->number_length == 0 || field(entry->number, entry->number_length) == number;
    if (!hostMatches || !displayMatches) continue;
    const auto protocol = field(entry->name, entry->name_length);
    if (protocol != kCookieProtocol) {
      return std::unexpected(Error("unsupported authority protocol \"" + std::string(protocol) + "\""));
    }
    return Cookie{std::string(protocol), std::string(field(entry->data, entry->data_length))};
  }
  return std::nullopt;
}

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
  std::string displayText = options_.display.value_or("");
  if (!options_.display) {
    if (const char* env = std::getenv("DISPLAY")) displayText = env;
  }
  auto name = parseDisplayName(displayText);
  if (!name) return failed(name.error());

  const auto deadline = Clock::now() + options_.connectTimeout;
  // Over TCP the server cannot learn the agent's user, and so refuses the
  // agent's private segment. A host that names this machine (localhost, a
  // loopback address, its own name or one of its addresses) is reached
  // through the local socket where that answers.
  bool local = name->host.empty();
  bool thisMachine = false;
  Addresses addrs(nullptr, &::freeaddrinfo);
  auto lookUp = [&]() -> Result<void> {
    if (addrs) return {};
    auto r = resolve(name->host, kTcpBasePort + name->display, deadline);
    if (!r) return std::unexpected(r.error());
    addrs = std::move(*r);
    return {};
  };
  if (!local) {
    thisMachine = isLoopbackHost(name->host);
    if (!thisMachine) {
      if (auto r = lookUp(); !r) return failed(r.error());
      thisMachine = namesThisMachine(addrs.get());
    }
    local = thisMachine;
  }
  Result<Fd> fd = std::unexpected(Error("not connected"));
  if (local) fd = connectLocal(name->display, deadline);
  if (!local || (!fd && thisMachine)) {
    local = false;
    if (auto r = lookUp(); !r) return failed(r.error());
    fd = connectTcp(name->host, addrs.get(), deadline);
  }
  if (!fd) return failed(fd.error());

  std::optional<uid_t> serverUid;
  if (local) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) serverUid = cred.uid;
  }

  auto unreadable = [&](const std::string& reason) {
    note(unreadableNoted_, "Could not get authority info: " + reason, "Trying connection without authority info...");
  };
  auto cookie = findCookie(authAddress(fd->get(), local), name->display, options_.authorityFile, unreadable);
  if (!cookie) return failed(cookie.error());
  xcb_auth_info_t auth{};
  if (*cookie) {
    auth.namelen = static_cast<int>((*cookie)->name.size());
    auth.name = (*cookie)->name.data();
    auth.datalen = static_cast<int>((*cookie)->data.size());
    auth.data = (*cookie)->data.data();
  }

  SigpipeGuard guard;
  // The first connection asks whether the server lets the client in; libxcb
  // gets a second one. The first stays open until the second is set up: an
  // X server whose last client leaves resets itself, and drops whoever
  // connects meanwhile (Xorg and Xvfb without -noreset, before the player
  // has connected).
  if (auto reason = refusalReason(fd->get(), *cookie, deadline)) {
    return failed(Error("X server refused the connection: " + *reason));
  }
  const Fd probe = std::move(*fd);
  fd = local ? connectLocal(name->display, deadline) : connectTcp(name->host, addrs.get(), deadline);
  if (!fd) return failed(fd.error());
  bool timedOut = false;
  xcb_connection_t* c = handshake(fd->release(), *cookie ? &auth : nullptr, deadline, timedOut);
  auto conn = std::make_unique<XcbConn>(c, name->screen, serverUid, displayText);
  if (timedOut) {
    return failed(Error("no answer from the X server within " + platform::formatDuration(options_.connectTimeout)));
  }
  if (int code = xcb_connection_has_error(c)) return failed(Error(connectionErrorText(code)));
  // The set-up is the server's word: nothing of it is used before it has
  // been walked against its own length.
  if (auto screen = screenOfSetup(setupBytes(c), name->screen); !screen) {
    return failed(screen.error());
  }
  if (!local) {
    if (thisMachine) {
      options_.log.Errorf(
          "DISPLAY={} reaches the X server over TCP, where it cannot tell the agent's user and refuses its "
          "private capture segment: every capture will fail. Let the server listen on {} and use DISPLAY=:{}",
          displayText, localSocketPath(name->display), name->display);
    } else {
      options_.log.Errorf(
          "DISPLAY={} names an X server on another machine, which cannot attach this machine's shared "
          "memory: every capture will fail. Run the agent on the X server's machine with DISPLAY=:{}",
          displayText, name->display);
    }
  }
  std::lock_guard lock(notesMu_);
  unreadableNoted_.clear();
  failureNoted_.clear();
  return conn;
}

}  // namespace orv::x11
