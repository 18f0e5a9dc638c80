/*
 * Captures what is written to a descriptor, either as one growing text in an in-memory file or as
 * separate records from a socket pair. LogCapture points both of its loggers at one MemFile, so
 * their output stands in the order written. Reading a MemFile leaves its text in place, while
 * reading records takes them out of the socket.
 */
#include "test/support/log_capture.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orv::testsupport {

MemFile::MemFile() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (!fd_.valid()) throw std::runtime_error("memfd_create");
}

std::string MemFile::text() const {
  std::string out;
  char buf[8192];
  // pread leaves the file position alone, so writers sharing the descriptor go on at the end after
  // a read.
  for (ssize_t n; (n = ::pread(fd_.get(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> MemFile::lines() const { return splitLines(text()); }

RecordSocket::RecordSocket() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  in_ = platform::Fd(pair[0]);
  out_ = platform::Fd(pair[1]);
}

std::vector<std::string> RecordSocket::records() {
  std::vector<std::string> out;
  std::string buf(1 << 20, '\0');
  for (ssize_t n; (n = ::recv(out_.get(), buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
    out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed still counts: "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

LogCapture::LogCapture(const char* ginMode)
    : std_(file_.fd(), log::kDate | log::kTime | log::kShortFile),
      root_(log::rootOrExit(log::buildRoot(ginMode, {file_.fd(), file_.fd()}))) {}

size_t LogCapture::count(std::string_view what) const {
  const std::string all = text();
  size_t n = 0;
  // Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
  return n;
}

}  // namespace orv::testsupport
