/*
 * Asks uname for the node name and turns a failure into an Error carrying errno.
 */
#include "pkg/platform/hostname.hpp"

#include <sys/utsname.h>

#include <cerrno>

namespace orv::platform {

Result<std::string> hostname() {
  struct utsname u {};
  if (uname(&u) != 0) return std::unexpected(Error("uname: " + errnoText(errno), errno));
  return std::string(u.nodename);
}

}  // namespace orv::platform
