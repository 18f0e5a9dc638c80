#include "pkg/metrics/textfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

// The temporary names for a target: the directory, and what comes before
// and after the number in a name in it.
struct TempNames {
  std::string dir;
  std::string before;
  std::string after;
};

TempNames tempNames(const std::string& filename) {
  TempNames names{.dir = dirOf(filename), .before = baseOf(filename), .after = {}};
  if (size_t star = names.before.rfind('*'); star != std::string::npos) {
    names.after = names.before.substr(star + 1);
    names.before.resize(star);
  }
  return names;
}

// Whether `name` is a temporary name: the number as written, a uint32_t in
// decimal without leading zeros.
bool isTempName(std::string_view name, const TempNames& names) {
  if (name.size() <= names.before.size() + names.after.size() || !name.starts_with(names.before) ||
      !name.ends_with(names.after)) {
    return false;
  }
  const std::string_view number =
      name.substr(names.before.size(), name.size() - names.before.size() - names.after.size());
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && end == number.data() + number.size() && std::to_string(value) == number;
}

Result<TempFile> createTemp(const std::string& filename, const RandomSource& random) {
  const TempNames names = tempNames(filename);
  const std::string prefix = (names.dir.back() == '/' ? names.dir : names.dir + "/") + names.before;
  const std::string& suffix = names.after;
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

size_t RemoveStaleTemporaryFiles(const std::string& filename) {
  const TempNames names = tempNames(filename);
  const int fd = ::open(names.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTempName(entry->d_name, names)) continue;
    // A directory or a link of the same name is no file of the writer's.
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace orv::metrics
