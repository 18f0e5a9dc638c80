/*
 * Lowers the process-wide descriptor limit and fills what is left below it with copies of
 * /dev/null, until the destructor closes them and restores the limit.
 */
#pragma once
// The process out of file descriptors, as under a flood of connections:
// every descriptor below a lowered limit taken but `free` of them.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace orv::testsupport {

class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int free = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    rlimit lowered = saved_;
    // Only the soft limit moves, so it can be raised again later. With 9 the highest open
    // descriptor it becomes 26, leaving 10 to 25 to fill.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + 16);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("open /dev/null");
    taken_.push_back(null);
    // Each copy takes the lowest free number, so gaps fill too; the loop ends when none is left.
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < free && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace orv::testsupport
