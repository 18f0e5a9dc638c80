#include "pkg/platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/platform/fd.hpp"

namespace orv::platform {
namespace {

// What stands at a path that is no regular file, for the error's text.
std::string kindOf(int fd, mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return ::isatty(fd) ? "a terminal" : "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown kind";
}

}  // namespace

Result<SmallFile> readSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer. O_NOCTTY: a
  // terminal does not become the controlling one, whose ^C would end us.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error(path + " is " + kindOf(fd.get(), st.st_mode) + ", not a regular file"));

  // One byte past the limit tells whether the file goes on.
  const size_t most = limit + 1;
  SmallFile out;
  size_t used = 0;
  out.bytes.resize(std::min(most, std::max<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, 4096)));
  while (used < most) {
    if (used == out.bytes.size()) out.bytes.resize(std::min(most, 2 * out.bytes.size()));
    const ssize_t n = ::read(fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.whole = used <= limit;
  out.bytes.resize(std::min(used, limit));
  return out;
}

// Shared by the reader and its thread, which may outlive the reader while
// a read hangs.
struct FileReader::State {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // the thread runs
  bool closing = false;  // the reader is gone: the thread ends
  // The read asked for; taken by the thread.
  std::optional<std::pair<std::string, size_t>> request;
  bool underWay = false;  // from the request until the thread has answered
  std::string path;       // the file of the read under way, or of the last one
  std::optional<Result<SmallFile>> answer;
};

void FileReader::serve(std::shared_ptr<State> state, ReadFn readFile) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->closing || state->request; });
    if (!state->request) return;
    const auto [path, limit] = *std::exchange(state->request, std::nullopt);
    lock.unlock();
    auto answer = [&]() -> Result<SmallFile> {
      try {
        return readFile(path, limit);
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error("read " + path + ": " + errnoText(ENOMEM), ENOMEM));
      }
    }();
    lock.lock();
    state->answer = std::move(answer);
    state->underWay = false;
    state->cv.notify_all();
  }
}

FileReader::FileReader(ReadFn read) : read_(std::move(read)), state_(std::make_shared<State>()) {}

FileReader::~FileReader() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->cv.notify_all();
}

bool FileReader::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->underWay;
}

Result<SmallFile> FileReader::read(const std::string& path, size_t limit, Duration budget) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.underWay) return std::unexpected(Error("read " + s.path + ": still no answer", ETIMEDOUT));
  // A late answer to a read whose budget ran out is stale.
  s.answer.reset();
  if (!s.started) {
    try {
      std::thread(serve, state_, read_).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(
          Error("read " + path + ": no thread to read on: " + errnoText(e.code().value()), e.code().value()));
    }
    s.started = true;
  }
  s.request.emplace(path, limit);
  s.underWay = true;
  s.path = path;
  s.cv.notify_all();
  if (!s.cv.wait_for(lock, budget, [&] { return s.answer.has_value(); })) {
    return std::unexpected(Error("read " + path + ": no answer within " + formatDuration(budget), ETIMEDOUT));
  }
  return *std::exchange(s.answer, std::nullopt);
}

}  // namespace orv::platform
