/*
 * Starts child processes through posix_spawnp, waits for them, and reads a thread's state from
 * /proc. runProcess is startProcess followed by waitExit; a caller of startProcess has to call
 * waitExit itself, or the ended child stays a zombie.
 */
#include "test/support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

extern char** environ;

namespace orv::testsupport {
namespace {

// The result points into `strings`, which must outlive it unchanged; the null ends the array as
// exec expects.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t startProcess(const Command& command) {
  if (command.args.empty()) return -1;
  std::vector<std::string> args = command.args;
  std::vector<std::string> env = command.env.value_or(std::vector<std::string>());
  std::vector<char*> argv = pointersTo(args), envp = pointersTo(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order, so later entries see earlier ones: {1, 5} then {2,
  // 1} sends both 1 and 2 to our 5.
  for (const auto& [child, ours] : command.fds) {
    if (ours == kDevNull) {
      posix_spawn_file_actions_addopen(&actions, child, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ours, child);
    }
  }
  pid_t pid = -1;
  // An unset env passes on our environment, while a set but empty one gives the child none.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), command.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runProcess(const Command& command) {
  const pid_t pid = startProcess(command);
  return pid < 0 ? -1 : waitExit(pid);
}

std::vector<std::string> environWith(std::string_view name, const char* value) {
  // With the "=" in the prefix, replacing PATH leaves a variable such as PATH_INFO alone.
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  if (value) env.push_back(prefix + value);
  return env;
}

char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces and parentheses, so the last ")" is the one
  // that ends it: "7 (a) b) S 1" gives 'S'.
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

}  // namespace orv::testsupport
