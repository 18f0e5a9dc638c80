#pragma once
// The X authority file's entries, as the connection looks its cookie up.
// Internal to the x11 package.

#include <X11/Xauth.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "pkg/platform/error.hpp"

namespace orv::x11 {

// The authority file's address for a connection: the host name for a local
// one, else the peer's address bytes (family 0 for IPv4, 6 for IPv6).
struct AuthAddress {
  uint16_t family = FamilyLocal;
  std::string address;
};

struct Cookie {
  std::string name;
  std::string data;
};

// The first entry of `file` (read from where it stands, in XauReadAuth's
// format) whose host and display match, as a cookie; none when no entry
// matches before the entries end or one is cut short. A matching entry of
// another protocol than MIT-MAGIC-COOKIE-1 is an error.
platform::Result<std::optional<Cookie>> cookieFromAuthority(std::FILE* file, const AuthAddress& where, int display);

}  // namespace orv::x11
