#pragma once
// The process table under a /proc root: a pure parser of one stat record and
// a reader that lists every process or looks one up by id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.hpp"

namespace orv::processes {

using platform::Result;

inline constexpr const char* kProcRoot = "/proc";

// What a stat record says about a process, up to its session.
struct StatRecord {
  // The kernel's short command name (at most 15 bytes for a process).
  std::string name;
  char state = 0;
  int64_t ppid = 0;
  int64_t pgrp = 0;
  int64_t session = 0;
  bool operator==(const StatRecord&) const = default;
};

// Parses "pid (name) S ppid pgrp session ...". The name runs from the first
// "(" to the last ")", since a name may itself hold ")" and nothing after it
// can. Nothing when the name or a field after it is malformed.
std::optional<StatRecord> parseStat(std::string_view record);

struct Process {
  int64_t pid = 0;
  StatRecord stat;

  const std::string& executable() const { return stat.name; }
  // A zombie has ended; only its table entry waits for its parent.
  bool running() const { return stat.state != 'Z'; }
};

// The processes named `name` that are running.
size_t countRunning(const std::vector<Process>& processes, std::string_view name);

// Reads the process table under `root`. Keeps its buffers from call to
// call, so a listing allocates nothing per process beyond its record.
// Not thread-safe: each monitor owns one.
class ProcReader {
 public:
  explicit ProcReader(std::string root = kProcRoot);

  // Every numbered entry whose stat record reads and parses; the others
  // (processes that ended meanwhile) are left out. Fails when the root
  // cannot be opened or its directory read, and when a record cannot be
  // read for a shortage of the agent's own (platform::isResourceShortage).
  Result<std::vector<Process>> List();

  // The process `pid`: nothing when the root has no entry of that number,
  // an error when the entry exists but its stat record cannot be read or
  // parsed, or when the test for the entry fails otherwise.
  Result<std::optional<Process>> Find(int64_t pid);

 private:
  // Reads and parses "<entry>/stat" below dirFd.
  Result<StatRecord> readStat(int dirFd, const char* entry);

  std::string root_;
  std::vector<char> dirents_;  // one batch of directory entries
  std::vector<char> record_;   // one stat record
};

}  // namespace orv::processes
