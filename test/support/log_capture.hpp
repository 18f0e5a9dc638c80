#pragma once
// Log output of one test, captured in memory: every channel writes to a
// descriptor, and here that descriptor is an in-memory file of the test's
// own, so nothing else the process writes can land in it.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/logger.hpp"
#include "pkg/platform/fd.hpp"

namespace orv::testsupport {

// `text` split at line feeds, without a last empty line.
std::vector<std::string> splitLines(const std::string& text);

// An in-memory file; unlike a pipe it never blocks a writer.
class MemFile {
 public:
  MemFile();
  int fd() const { return fd_.get(); }
  // Everything written so far.
  std::string text() const;
  // The text split at line feeds, without a last empty line.
  std::vector<std::string> lines() const;

 private:
  platform::Fd fd_;
};

// A SOCK_SEQPACKET socket pair: every write into fd() arrives as one
// record, so a line written in two writes shows as two records. Holds what
// the socket buffers (some 200 KiB); records beyond are not written.
class RecordSocket {
 public:
  RecordSocket();
  int fd() const { return in_.get(); }
  // The records written since the last call, each whole, in order.
  std::vector<std::string> records();

 private:
  platform::Fd in_;
  platform::Fd out_;
};

// Where a test's code logs: bare lines and client notes to fd(), a standard
// logger with the agent's flags, and named loggers of a root logger built
// with the preset for `ginMode` (development when null).
class LogCapture {
 public:
  explicit LogCapture(const char* ginMode = nullptr);

  int fd() const { return file_.fd(); }
  log::StdLogger& stdLogger() { return std_; }
  log::Logger logger(std::string_view name) const { return log::Logger(root_.named(name)); }

  std::string text() const { return file_.text(); }
  std::vector<std::string> lines() const { return file_.lines(); }
  // How often `what` occurs in the text.
  size_t count(std::string_view what) const;

 private:
  MemFile file_;
  log::StdLogger std_;
  log::StructuredLogger root_;
};

}  // namespace orv::testsupport
