// One tick of the player process monitor as a whole process: list the
// process table, count the running "cefclient" processes, print the count
// as "pgrep -c" does. Run by proc_count.sh beside pgrep.
#include <cstdio>

#include "pkg/monitoring/processes/proc.hpp"

int main() {
  orv::processes::ProcReader reader;
  auto processes = reader.List();
  if (!processes) {
    std::fprintf(stderr, "%s\n", processes.error().text().c_str());
    return 2;
  }
  std::printf("%zu\n", orv::processes::countRunning(*processes, "cefclient"));
  return 0;
}
