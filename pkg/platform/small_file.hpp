#pragma once
// Reading a small file in whose place anything may stand: a FIFO, a device,
// a terminal, a directory, or a file on a mount that does not answer.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/platform/duration.hpp"
#include "pkg/platform/error.hpp"

namespace orv::platform {

// What was read of a small file: at most the limit asked for.
struct SmallFile {
  std::string bytes;
  // False when the file goes on past the limit.
  bool whole = true;
};

// Opens `path` without waiting for a FIFO's writer and without a terminal
// becoming the process's controlling one, and reads at most `limit` bytes
// of it when it is a regular file (a symbolic link to one included).
// Anything else is refused unread, with an error that names what was
// found: "PATH is a FIFO, not a regular file". The calls' failures read
// "open PATH: reason" (or stat, read) and carry their errno.
Result<SmallFile> readSmallFile(const std::string& path, size_t limit);

// Reads small files on a thread of its own, so that a file on a mount that
// does not answer (an NFS hard mount, a stalled FUSE file system), where
// even a non-blocking open or read waits in the kernel, holds its caller
// no longer than a budget. At most one read is under way: while it goes
// unanswered, later reads fail at once, so however long the mount stays
// silent one thread waits on it and nothing piles up. The thread starts at
// the first read and ends with the reader (with a read under way, once
// that read returns). Used by one caller at a time.
class FileReader {
 public:
  using ReadFn = std::function<Result<SmallFile>(const std::string& path, size_t limit)>;

  // `read` does the reading on the thread; tests give one that hangs.
  explicit FileReader(ReadFn read = readSmallFile);
  ~FileReader();
  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) = delete;

  // What `read` gives for the file (ENOMEM when it runs out of memory); an
  // error with ETIMEDOUT when `budget` passes without an answer ("read
  // PATH: no answer within 5s"), or at once while an earlier read is still
  // unanswered ("read PATH: still no answer", naming that read's file). A
  // read that answers after its budget is thrown away: the next call reads
  // afresh.
  Result<SmallFile> read(const std::string& path, size_t limit, Duration budget);

  // Whether a read is under way.
  bool busy() const;

 private:
  struct State;
  // The thread: reads what is asked for until the reader is gone.
  static void serve(std::shared_ptr<State> state, ReadFn readFile);

  ReadFn read_;
  std::shared_ptr<State> state_;
};

}  // namespace orv::platform
