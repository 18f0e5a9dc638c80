/*
 * Makes one path for each kind of thing that is not a regular file, and finds out in a forked
 * child whether a callback acquires a controlling terminal. The constructor creates the directory,
 * FIFOs and link, then fills one FIFO and types into a pseudo-terminal, and lists the paths last.
 * The two descriptors it keeps must stay open as long as the paths are in use, since a FIFO's data
 * goes when its last descriptor closes.
 */
#include "test/support/file_kinds.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orv::testsupport {

FileKinds::FileKinds(const std::string& content) {
  const std::string directory = dir_.path("directory");
  const std::string fifo = dir_.path("fifo");
  const std::string fullFifo = dir_.path("full-fifo");
  const std::string link = dir_.path("urandom-link");
  if (::mkdir(directory.c_str(), 0755) != 0 || ::mkfifo(fifo.c_str(), 0644) != 0 ||
      ::mkfifo(fullFifo.c_str(), 0644) != 0 || ::symlink("/dev/urandom", link.c_str()) != 0) {
    throw std::runtime_error("FileKinds: cannot make the files");
  }
  // Open for reading and writing, a FIFO has a writer at once; it is
  // filled until it takes no more.
  fifoWriter_.reset(::open(fullFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifoWriter_.valid()) throw std::runtime_error("FileKinds: cannot open the FIFO");
  // The descriptor is non-blocking, so a full FIFO makes write return -1 and ends the loop instead
  // of hanging it.
  while (::write(fifoWriter_.get(), content.data(), content.size()) > 0) {
  }
  terminal_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal_.valid() || ::grantpt(terminal_.get()) != 0 || ::unlockpt(terminal_.get()) != 0) {
    throw std::runtime_error("FileKinds: no pseudo-terminal");
  }
  // ptsname may reuse its buffer on a later call, hence the copy.
  const std::string pts = ::ptsname(terminal_.get());
  // Typed input, waiting to be read on the far side.
  if (::write(terminal_.get(), content.data(), content.size()) < 0) {
    throw std::runtime_error("FileKinds: cannot type into the terminal");
  }
  kinds_ = {
      {"directory", directory, "a directory"},
      {"FIFO without a writer", fifo, "a FIFO"},
      {"FIFO kept full by a writer", fullFifo, "a FIFO"},
      {"/dev/zero", "/dev/zero", "a character device"},
      {"/dev/urandom", "/dev/urandom", "a character device"},
      {"symbolic link to /dev/urandom", link, "a character device"},
      {"terminal", pts, "a terminal"},
  };
}

bool takesControllingTerminal(const std::function<void()>& fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A new session has no controlling terminal, so one found afterwards was acquired by fn.
    if (::setsid() < 0) ::_exit(2);
    fn();
    // /dev/tty opens only for a process that has a controlling terminal.
    const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    ::_exit(tty >= 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
    throw std::runtime_error("takesControllingTerminal: child failed");
  return WEXITSTATUS(status) == 1;
}

}  // namespace orv::testsupport
