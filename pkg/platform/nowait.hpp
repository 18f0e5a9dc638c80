#pragma once
// Writing diagnostics to a descriptor that may stall, such as a log pipe
// whose reader has stopped, without ever waiting for it.

#include <string_view>

#include "pkg/platform/error.hpp"

namespace orv::platform {

// Writes `text` to `fd` without waiting for room. A text the descriptor
// cannot take now fails (EAGAIN) and is lost; the rest of one cut short goes
// out first once there is room, before anything else written here to the
// same descriptor, so texts never mix. A pipe or terminal is written through
// an open file description of the process's own, a socket with
// MSG_DONTWAIT: no other holder of the descriptor sees it non-blocking.
// Thread-safe.
Result<void> writeNoWait(int fd, std::string_view text);

}  // namespace orv::platform
