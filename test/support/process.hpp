#pragma once
// Child processes for tests: a program started with the arguments,
// environment and descriptors a test gives it, and its exit status.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::testsupport {

// In Command::fds: the child's descriptor opens /dev/null.
inline constexpr int kDevNull = -1;

struct Command {
  // args[0] is the program, looked up in PATH unless it holds a "/".
  std::vector<std::string> args = {};
  // NAME=VALUE strings; this process's environment when unset.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // {the child's descriptor, ours or kDevNull}; the others are inherited
  // unless close-on-exec.
  std::vector<std::pair<int, int>> fds = {};
};

// Starts `command`; its pid, or -1 when it cannot be started.
pid_t startProcess(const Command& command);

// Waits for child `pid` to end: its exit status, or -1 when it was ended by
// a signal or is no child of ours.
int waitExit(pid_t pid);

// Runs `command` to its end: its exit status, or -1 when it could not be
// started or was ended by a signal.
int runProcess(const Command& command);

// The scheduler's state of thread `tid` of this process: 'R' running,
// 'S' asleep (waiting on a lock, a condition or a descriptor), ...; '?'
// when it cannot be read.
char threadState(pid_t tid);

// This process's environment with `name` set to `value`, or without `name`
// when `value` is null.
std::vector<std::string> environWith(std::string_view name, const char* value);

}  // namespace orv::testsupport
