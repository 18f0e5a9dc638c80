#include "pkg/platform/nowait.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/platform/fd.hpp"

namespace orv::platform {
namespace {

enum class Way {
  kAsItIs,  // a regular file: writing never waits for a reader
  kSocket,  // send with MSG_DONTWAIT
  kOwn,     // a non-blocking description of our own of the same pipe or terminal
  kPolled,  // no description of our own: PIPE_BUF at a time, each once poll finds room
};

// One descriptor number as last seen: the file behind it, how it is written,
// and the rest of a text cut short.
struct Target {
  int fd;
  dev_t dev;
  ino_t ino;
  Way way = Way::kAsItIs;
  Fd own;
  std::string owed;
};

Target describe(int fd, const struct stat& st) {
  Target t{fd, st.st_dev, st.st_ino, Way::kAsItIs, Fd(), std::string()};
  if (S_ISSOCK(st.st_mode)) {
    t.way = Way::kSocket;
  } else if ((S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
    // Opening the descriptor's /proc link makes a new open file description
    // of the same pipe or terminal, so its O_NONBLOCK is ours alone. It
    // fails for a pipe made by another user, or one without a reader.
    t.own.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    t.way = t.own.valid() ? Way::kOwn : Way::kPolled;
  }
  return t;
}

// One write of what `t` takes of `data` now: the count, or -1 with errno.
ssize_t writeSome(const Target& t, std::string_view data) {
  switch (t.way) {
    case Way::kAsItIs: return ::write(t.fd, data.data(), data.size());
    case Way::kSocket: return ::send(t.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::kOwn: return ::write(t.own.get(), data.data(), data.size());
    case Way::kPolled: {
      // Room for one write means room for PIPE_BUF bytes, which go in whole.
      pollfd p{t.fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready <= 0) {
        if (ready == 0) errno = EAGAIN;
        return -1;
      }
      return ::write(t.fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    }
  }
  return -1;
}

// Writes what `t` takes of `data` now; what is left, and the errno that
// stopped it.
std::string_view writeTaken(const Target& t, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = writeSome(t, data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EAGAIN;
      break;
    }
  }
  return data;
}

std::mutex mu;

// Never destroyed: detached threads may still write while the process exits.
std::vector<Target>& targets() {
  static auto& all = *new std::vector<Target>;
  return all;
}

// The target for `fd`, set up again when the descriptor now stands for
// another file.
Target& targetFor(int fd, const struct stat& st) {
  auto& all = targets();
  auto it = std::find_if(all.begin(), all.end(), [fd](const Target& t) { return t.fd == fd; });
  if (it == all.end()) return all.emplace_back(describe(fd, st));
  if (it->dev != st.st_dev || it->ino != st.st_ino) *it = describe(fd, st);
  return *it;
}

}  // namespace

Result<void> writeNoWait(int fd, std::string_view text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(osError(errno));
  std::lock_guard lock(mu);
  Target& t = targetFor(fd, st);
  int err = 0;
  if (!t.owed.empty()) {
    const std::string_view left = writeTaken(t, t.owed, err);
    t.owed.erase(0, t.owed.size() - left.size());
    if (!t.owed.empty()) return std::unexpected(osError(err));
  }
  const std::string_view left = writeTaken(t, text, err);
  if (left.empty()) return {};
  // Cut short by a full pipe or socket: the rest goes before the next text.
  if (left.size() < text.size() && err == EAGAIN) {
    t.owed.assign(left);
    return {};
  }
  return std::unexpected(osError(err));
}

}  // namespace orv::platform
