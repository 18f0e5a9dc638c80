/*
 * Gives up a descriptor's number as it closes it, writes whole texts through interruptions and
 * full pipes, and keeps the three standard descriptors occupied. Failures of system calls come
 * back as errors built from errno by one helper.
 */
#include "pkg/platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

void Fd::reset(int fd) {
  // Linux releases the descriptor even when close fails, so it is never
  // closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  // The member is emptied before the result is looked at, so the destructor does not close the
  // number again after a failure.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(osError(errno));
  return {};
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      // If poll itself fails, its errno is what the return below reports.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return std::unexpected(osError(errno));
  }
  return {};
}

Result<void> fillStandardDescriptors() {
  // Goes upwards so that when a number is reached, the lower ones are already taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return std::unexpected(osError(errno).wrap("open /dev/null: "));
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return {};
}

Error osError(int code) { return Error(errnoText(code), code); }

}  // namespace orv::platform
