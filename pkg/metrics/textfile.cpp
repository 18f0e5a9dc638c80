#include "pkg/metrics/textfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <utility>

#include "pkg/metrics/exposition.hpp"
#include "pkg/platform/fd.hpp"

namespace orv::metrics {
namespace {

using platform::Fd;
using platform::pathError;

constexpr int kMaxAttempts = 10000;

// Lexical clean-up of a slash-separated path: no "//", ".", or resolvable
// "..", no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// All but the last element of `path`, cleaned; "." when there is none.
std::string dirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

// The last element of `path`, trailing slashes ignored.
std::string baseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// A temporary file beside the target, unlinked on every way out unless
// commit() has renamed it onto the target.
class TempFile {
 public:
  TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), committed_(other.committed_) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor now, reporting the error.
  Result<void> close() {
    if (auto r = fd_.close(); !r) return std::unexpected(pathError("close", path_, r.error().code()));
    return {};
  }
  // Renames the file onto `target`; from then on it is the target's.
  Result<void> commit(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(pathError("rename", path_ + " " + target, errno));
    }
    committed_ = true;
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
  bool committed_ = false;
};

Result<TempFile> createTemp(const std::string& filename, const RandomSource& random) {
  const std::string dir = dirOf(filename);
  const std::string base = baseOf(filename);
  std::string prefix = dir.back() == '/' ? dir : dir + "/";
  std::string suffix;
  if (size_t star = base.rfind('*'); star != std::string::npos) {
    prefix += base.substr(0, star);
    suffix = base.substr(star + 1);
  } else {
    prefix += base;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string name = prefix + std::to_string(random()) + suffix;
    Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return TempFile(std::move(fd), std::move(name));
    if (errno != EEXIST) return std::unexpected(pathError("open", name, errno));
  }
  return std::unexpected(Error("createtemp " + prefix + "*" + suffix + ": file already exists", EEXIST));
}

}  // namespace

RandomSource defaultRandomSource() {
  return [] {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint32_t>(gen());
  };
}

Result<void> WriteToTextfile(const std::string& filename, const Gatherer& gatherer, const RandomSource& random) {
  auto tmp = createTemp(filename, random);
  if (!tmp) return std::unexpected(tmp.error());

  Gathered gathered = gatherer.Gather();
  if (gathered.error) return std::unexpected(*gathered.error);

  const std::string text = Encode(Format::kText, gathered.families);
  if (auto r = platform::writeAll(tmp->fd(), text); !r) {
    return std::unexpected(pathError("write", tmp->path(), r.error().code()));
  }
  // Explicit mode: the creation mask must not narrow what the collector reads.
  if (::fchmod(tmp->fd(), 0644) != 0) return std::unexpected(pathError("chmod", tmp->path(), errno));
  if (auto r = tmp->close(); !r) return std::unexpected(r.error());
  // Renaming onto a directory is refused as "file exists", whatever errno
  // the kernel would pick for it.
  struct stat target {};
  if (::lstat(filename.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    return std::unexpected(pathError("rename", tmp->path() + " " + filename, EEXIST));
  }
  return tmp->commit(filename);
}

}  // namespace orv::metrics
