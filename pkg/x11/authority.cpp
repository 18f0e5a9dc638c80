// The cookie a connection presents: the authority file's name, its entry
// for the display, and the address the entry is looked up under.
#include "pkg/x11/authority.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "pkg/platform/fd.hpp"
#include "pkg/x11/loopback.hpp"

namespace orv::x11 {
namespace {

constexpr std::string_view kCookieProtocol = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t kFamilyInternet = 0;
constexpr uint16_t kFamilyInternet6 = 6;

AuthAddress localHost() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) < 0) return AuthAddress{FamilyLocal, ""};
  return AuthAddress{FamilyLocal, name};
}

}  // namespace

AuthAddress authAddress(int fd, bool local) {
  if (local) return localHost();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return localHost();
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    if (isLoopback(in)) return localHost();
    return {kFamilyInternet, std::string(reinterpret_cast<const char*>(&in), 4)};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (isLoopback(in6)) return localHost();
    if (IN6_IS_ADDR_V4MAPPED(&in6))
      return {kFamilyInternet, std::string(reinterpret_cast<const char*>(in6.s6_addr) + 12, 4)};
    return {kFamilyInternet6, std::string(reinterpret_cast<const char*>(in6.s6_addr), 16)};
  }
  return localHost();
}

std::optional<std::string> authorityFileName(const std::optional<std::string>& given) {
  if (given) return given;
  if (const char* f = std::getenv("XAUTHORITY"); f != nullptr && *f != '\0') return f;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.Xauthority";
  }
  return std::nullopt;
}

Result<std::optional<Cookie>> findCookie(const AuthAddress& where, int display, const std::optional<std::string>& given,
                                         platform::FileReader& reader, platform::Duration budget,
                                         const std::function<void(const std::string&)>& unreadable) {
  auto fileName = authorityFileName(given);
  if (!fileName) {
    unreadable("neither XAUTHORITY nor HOME is set");
    return std::nullopt;
  }
  auto content = reader.read(*fileName, kMaxAuthorityFile, budget);
  if (!content && platform::isResourceShortage(content.error().code())) return std::unexpected(content.error());
  if (!content) {
    unreadable(content.error().text());
    return std::nullopt;
  }
  if (!content->whole) {
    unreadable(*fileName + " is larger than " + std::to_string(kMaxAuthorityFile >> 20) + " MiB");
    return std::nullopt;
  }
  if (content->bytes.empty()) return std::nullopt;  // fmemopen takes no empty buffer
  std::unique_ptr<FILE, decltype(&std::fclose)> file(::fmemopen(content->bytes.data(), content->bytes.size(), "rb"),
                                                     &std::fclose);
  if (!file) return std::unexpected(platform::osError(errno).wrap("fmemopen: "));
  return cookieFromAuthority(file.get(), where, display);
}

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

}  // namespace orv::x11
