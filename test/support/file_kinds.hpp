#pragma once
// What may stand where the agent expects a small regular file: a directory,
// FIFOs, devices, a terminal. Each is made at a path of its own in a
// scratch directory, with content that the agent would act on were it read.

#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/fd.hpp"
#include "test/support/scratch.hpp"

namespace orv::testsupport {

class FileKinds {
 public:
  struct Kind {
    std::string name;
    std::string path;
    // What the agent is to say it found: "a directory", "a FIFO", ...
    std::string found;
  };

  // `content` is what the FIFO with a writer holds and the terminal has as
  // input.
  explicit FileKinds(const std::string& content);
  FileKinds(const FileKinds&) = delete;
  FileKinds& operator=(const FileKinds&) = delete;

  // A directory, a FIFO without a writer, a FIFO whose writer keeps it
  // full, /dev/zero, /dev/urandom, a symbolic link to /dev/urandom, and a
  // terminal (the far side of a pseudo-terminal with input waiting).
  const std::vector<Kind>& kinds() const { return kinds_; }

 private:
  ScratchDir dir_;
  platform::Fd fifoWriter_;
  platform::Fd terminal_;  // the pseudo-terminal's near side
  std::vector<Kind> kinds_;
};

// Whether `fn`, run in a child that leads a session of its own without a
// controlling terminal, leaves it with one.
bool takesControllingTerminal(const std::function<void()>& fn);

}  // namespace orv::testsupport
