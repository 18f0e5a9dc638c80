#include "pkg/monitoring/processes/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "pkg/platform/fd.hpp"

namespace orv::processes {
namespace {

using platform::Error;
using platform::Fd;
using platform::pathError;

// A batch of directory entries; /proc gives about 30 bytes per entry.
constexpr size_t kDirentsSize = 32 * 1024;
// A kernel stat record is well under 1 KiB; one that fills this is malformed.
constexpr size_t kRecordSize = 4096;

// A whole decimal integer, nothing before or after.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<StatRecord> parseStat(std::string_view record) {
  const size_t open = record.find('(');
  const size_t close = record.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

  std::string_view rest = record.substr(close + 1);
  // The next field after one blank, ending at a blank, a line feed or the end.
  auto field = [&rest]() -> std::string_view {
    if (!rest.starts_with(' ')) return {};
    rest.remove_prefix(1);
    const std::string_view f = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(f.size());
    return f;
  };
  const std::string_view state = field();
  const auto ppid = parseInt(field());
  const auto pgrp = parseInt(field());
  const auto session = parseInt(field());
  if (state.size() != 1 || !ppid || !pgrp || !session) return std::nullopt;

  return StatRecord{
      .name = std::string(record.substr(open + 1, close - open - 1)),
      .state = state[0],
      .ppid = *ppid,
      .pgrp = *pgrp,
      .session = *session,
  };
}

size_t countRunning(const std::vector<Process>& processes, std::string_view name) {
  size_t n = 0;
  for (const Process& p : processes) {
    if (p.running() && p.executable() == name) ++n;
  }
  return n;
}

ProcReader::ProcReader(std::string root) : root_(std::move(root)), dirents_(kDirentsSize), record_(kRecordSize) {}

Result<StatRecord> ProcReader::readStat(int dirFd, const char* entry) {
  char path[NAME_MAX + 8];
  std::snprintf(path, sizeof path, "%s/stat", entry);
  auto fail = [&](int code) { return std::unexpected(pathError("open", root_ + "/" + path, code)); };

  // As for any file the agent reads: a FIFO or a terminal in a record's
  // place (under a root that is no procfs) neither holds the listing up
  // nor becomes the controlling terminal, and only a regular file, which
  // is what procfs serves, is read.
  const Fd fd(::openat(dirFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("not a regular file: " + root_ + "/" + path));
  size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), record_.data() + used, record_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used == record_.size()) return std::unexpected(Error("stat record too long: " + root_ + "/" + path));
  }
  auto stat = parseStat(std::string_view(record_.data(), used));
  if (!stat) return std::unexpected(Error("malformed stat record: " + root_ + "/" + path));
  return std::move(*stat);
}

Result<std::vector<Process>> ProcReader::List() {
  const Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(pathError("open", root_, errno));

  std::vector<Process> processes;
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), dirents_.data(), dirents_.size());
    if (n < 0) return std::unexpected(pathError("readdirent", root_, errno));
    if (n == 0) break;
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      unsigned short reclen;
      std::memcpy(&reclen, dirents_.data() + off + offsetof(dirent64, d_reclen), sizeof reclen);
      const char* name = dirents_.data() + off + offsetof(dirent64, d_name);
      off += reclen;

      if (*name < '0' || *name > '9') continue;
      const auto pid = parseInt(name);
      if (!pid) continue;
      // A process that ended since the directory was read has no record;
      // one whose record the agent has no descriptor or memory left to
      // read is not gone, and leaving it out would count too few.
      auto stat = readStat(dir.get(), name);
      if (!stat && platform::isResourceShortage(stat.error().code())) return std::unexpected(stat.error());
      if (!stat) continue;
      processes.push_back(Process{.pid = *pid, .stat = std::move(*stat)});
    }
  }
  return processes;
}

Result<std::optional<Process>> ProcReader::Find(int64_t pid) {
  const Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(pathError("open", root_, errno));

  char name[24];
  *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
  struct stat st;
  if (::fstatat(dir.get(), name, &st, 0) != 0) {
    if (errno == ENOENT) return std::optional<Process>();
    return std::unexpected(pathError("stat", root_ + "/" + name, errno));
  }
  auto stat = readStat(dir.get(), name);
  if (!stat) return std::unexpected(stat.error());
  return Process{.pid = pid, .stat = std::move(*stat)};
}

}  // namespace orv::processes
