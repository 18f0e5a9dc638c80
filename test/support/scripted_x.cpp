#include "test/support/scripted_x.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orv::testsupport {
namespace {

constexpr uint8_t kExtensionOpcode = 130;
constexpr size_t kFixedSetup = 40, kScreen = 40, kDepth = 8, kVisual = 24, kFormat = 8;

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

}  // namespace

std::vector<uint8_t> SetupBuilder::build() const {
  // What the claims add up to: the first screen holds the depths, the
  // first depth the visuals; further screens are bare.
  size_t truth = (vendorLen + 3u) / 4 * 4 + formats * kFormat;
  if (screens > 0) truth += screens * kScreen + depths * kDepth + (depths > 0 ? visuals * kVisual : 0);
  const size_t body = bodyBytes != 0 ? bodyBytes : truth;
  std::vector<uint8_t> setup(kFixedSetup + body);
  setup[0] = 1;  // success
  put<uint16_t>(setup, 2, 11);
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
  const size_t screenAt = kFixedSetup + (vendorLen + 3u) / 4 * 4 + formats * kFormat;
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
  thread_ = std::thread([this] { serve(); });
}

ScriptedXServer::ScriptedXServer(int display, std::vector<uint8_t> setup) : setup_(std::move(setup)) {
  ::mkdir("/tmp/.X11-unix", 01777);
  socketPath_ = "/tmp/.X11-unix/X" + std::to_string(display);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
  listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_.valid() || ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), 1) != 0) {
    error_ = "cannot listen on " + socketPath_ + ": " + platform::errnoText(errno);
    socketPath_.clear();
    return;
  }
  thread_ = std::thread([this] {
    serverFd_.reset(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    servingFd_ = serverFd_.get();
    if (serverFd_.valid()) serve();
  });
}

ScriptedXServer::~ScriptedXServer() {
  if (listenFd_.valid()) ::shutdown(listenFd_.get(), SHUT_RDWR);
  if (const int fd = servingFd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (clientFd_ >= 0) ::close(clientFd_);
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

void ScriptedXServer::serve() {
  const int fd = serverFd_.get();
  uint8_t request[12];
  if (!readAll(fd, request, sizeof request)) return;  // no authority data follows
  if (!platform::writeAll(fd, {reinterpret_cast<const char*>(setup_.data()), setup_.size()})) return;

  for (uint16_t sequence = 1;; ++sequence) {
    uint8_t header[4];
    if (!readAll(fd, header, sizeof header)) return;
    uint16_t length;
    std::memcpy(&length, header + 2, sizeof length);
    std::vector<uint8_t> body(length >= 1 ? length * 4u - 4 : 0);
    if (!body.empty() && !readAll(fd, body.data(), body.size())) return;
    std::vector<uint8_t> reply(32);
    reply[0] = 1;
    put<uint16_t>(reply, 2, sequence);
    if (header[0] == 98) {  // QueryExtension
      reply[8] = 1;
      reply[9] = kExtensionOpcode;
    } else if (header[0] == kExtensionOpcode && header[1] == 5) {  // XINERAMA QueryScreens
      put<uint32_t>(reply, 4, sent_ * 2);
      put<uint32_t>(reply, 8, claimed_);
      for (uint32_t i = 0; i < sent_; ++i) {
        std::vector<uint8_t> entry(8);
        put<uint16_t>(entry, 4, 640);
        put<uint16_t>(entry, 6, 480);
        reply.insert(reply.end(), entry.begin(), entry.end());
      }
    } else {
      continue;
    }
    if (!platform::writeAll(fd, {reinterpret_cast<const char*>(reply.data()), reply.size()})) return;
  }
}

}  // namespace orv::testsupport
