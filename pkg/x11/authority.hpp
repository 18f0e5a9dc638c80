#pragma once
// The X authority file: which file, the address its entries are looked up
// under, and the cookie for a display. Internal to the x11 package.

#include <X11/Xauth.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "pkg/platform/duration.hpp"
#include "pkg/platform/error.hpp"
#include "pkg/platform/small_file.hpp"

namespace orv::x11 {

using platform::Error;
using platform::Result;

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

// The address for the connection on socket `fd`: the host name for a local
// one (a loopback peer counts as local), else the peer's address.
AuthAddress authAddress(int fd, bool local);

// The authority file: the one given, else XAUTHORITY, else
// $HOME/.Xauthority; none when neither variable is set.
std::optional<std::string> authorityFileName(const std::optional<std::string>& given);

// The most of an authority file that is read: tens of thousands of entries,
// where a player's holds a handful.
inline constexpr size_t kMaxAuthorityFile = 1 << 20;

// The cookie for `display` from the file `given` (or the environment's),
// read through `reader` within `budget`: none when the file holds no entry
// for it or cannot be read (then `unreadable` is told why). Only a regular
// file of at most kMaxAuthorityFile bytes is read. An entry of another
// protocol is an error, and so is a shortage of the agent's own, which is
// no reason to try without a cookie.
Result<std::optional<Cookie>> findCookie(const AuthAddress& where, int display, const std::optional<std::string>& given,
                                         platform::FileReader& reader, platform::Duration budget,
                                         const std::function<void(const std::string&)>& unreadable);

// The first entry of `file` (read from where it stands, in XauReadAuth's
// format) whose host and display match, as a cookie; none when no entry
// matches before the entries end or one is cut short. A matching entry of
// another protocol than MIT-MAGIC-COOKIE-1 is an error.
Result<std::optional<Cookie>> cookieFromAuthority(std::FILE* file, const AuthAddress& where, int display);

}  // namespace orv::x11
