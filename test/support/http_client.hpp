#pragma once
// The client side of tests, load and soak programs: a connection to a
// server on loopback, and whole answers read from it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::testsupport {

// A connected socket to 127.0.0.1:`port`, or -1. `receiveBuffer`: the
// socket's receive buffer, when not the system's.
inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The length of the first whole answer at the start of `buf`: its header
// and, unless it answers a HEAD, its Content-Length bytes of body; nothing
// while it is incomplete.
inline std::optional<size_t> answerLength(std::string_view buf, bool head = false) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const size_t cl = buf.find("Content-Length: ");
  const size_t body = head || cl > end ? 0 : std::strtoul(buf.data() + cl + 16, nullptr, 10);
  if (buf.size() < end + 4 + body) return std::nullopt;
  return end + 4 + body;
}

// One answer from the blocking socket `fd`; nothing when the connection
// ends or fails first.
inline std::optional<std::string> readResponse(int fd) {
  std::string buf;
  char chunk[4096];
  while (!answerLength(buf)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

// Whether this network namespace holds an established TCP socket whose own
// port is `local` and whose peer's is `peer`: for a test that runs the
// server, the server's side of a connection, which leaves that state as
// soon as the server shuts its sending side or closes.
inline bool tcpEstablished(uint16_t local, uint16_t peer) {
  auto port = [](const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0ul : std::strtoul(address.c_str() + colon + 1, nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string slot, ours, theirs, state, rest;
    std::getline(in, rest);  // the heading
    while (in >> slot >> ours >> theirs >> state && std::getline(in, rest)) {
      if (port(ours) == local && port(theirs) == peer && state == "01") return true;  // TCP_ESTABLISHED
    }
  }
  return false;
}

// A connection to 127.0.0.1:`port` with a deadline of 5 s on every read.
// Used by one thread.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port, int receiveBuffer = 0) : fd_(connectLoopback(port, receiveBuffer)) {}
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The connection's own port.
  uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
  }

  // Sends what the server takes of `data`; false when it closed first.
  bool offer(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `done(bytes)` or the peer closes or 5 s pass.
  template <class Done>
  std::string readUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(buffer_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return buffer_;
  }

  // One answer (without a body when `head`), or whatever came before the
  // close or the deadline.
  std::string response(bool head = false) {
    readUntil([head](const std::string& b) { return answerLength(b, head).has_value(); });
    const auto length = answerLength(buffer_, head);
    if (!length) return std::exchange(buffer_, {});
    std::string one = buffer_.substr(0, *length);
    buffer_.erase(0, *length);
    return one;
  }

  // True when the server closes the connection within 5 s, having sent
  // nothing more.
  bool closedSilently() {
    readUntil([](const std::string&) { return false; });
    return closed_ && buffer_.empty();
  }

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace orv::testsupport
