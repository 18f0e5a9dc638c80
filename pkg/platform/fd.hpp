#pragma once
// One owner for a file descriptor, and one way to write all of a text.

#include <string_view>
#include <utility>

#include "pkg/platform/error.hpp"

namespace orv::platform {

// Owns a descriptor and closes it on destruction; -1 holds none. Movable,
// not copyable, not thread-safe.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor now; the error of close(2), if any.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes, EINTR, and EAGAIN
// (by waiting until the descriptor takes more). Fails with the errno of the
// first other failure; what was written by then stays written.
Result<void> writeAll(int fd, std::string_view data);

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file or socket opened later takes the place of standard input,
// output or error. Fails only when /dev/null cannot be opened.
Result<void> fillStandardDescriptors();

// An error whose text is the system's reason for errno `code`.
Error osError(int code);

}  // namespace orv::platform
