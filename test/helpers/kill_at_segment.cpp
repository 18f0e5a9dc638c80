// kill_at_segment SECONDS SIGNAL:PID...: sends each process its signal
// the moment a shared-memory segment it created appears, to catch it
// between creating one and marking it for removal. The processes are put
// on this process's first CPU, and this process looks every few tens of
// microseconds at real-time priority there, so it interrupts them wherever
// they are (a watcher on another CPU sees a segment only after such a short
// step is over). Exits 0 once every process got its signal, 1 when SECONDS
// pass first (naming the processes that did not), 2 on bad arguments.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kill_at_segment SECONDS SIGNAL:PID...\n");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  std::map<pid_t, int> waiting;  // pid -> signal
  for (int i = 2; i < argc; ++i) {
    const char* colon = std::strchr(argv[i], ':');
    if (colon == nullptr) return 2;
    const std::string name(argv[i], static_cast<size_t>(colon - argv[i]));
    const int signal = name == "KILL" ? SIGKILL : name == "TERM" ? SIGTERM : 0;
    if (signal == 0) return 2;
    waiting[static_cast<pid_t>(std::atoi(colon + 1))] = signal;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  (void)sched_setaffinity(0, sizeof one, &one);
  for (const auto& [pid, signal] : waiting) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
      while (const dirent* task = readdir(dir)) {
        if (task->d_name[0] != '.') (void)sched_setaffinity(std::atoi(task->d_name), sizeof one, &one);
      }
      closedir(dir);
    }
  }
  const sched_param realTime{.sched_priority = 1};
  (void)sched_setscheduler(0, SCHED_FIFO, &realTime);
  while (!waiting.empty()) {
    const timespec pause{0, 20'000};
    nanosleep(&pause, nullptr);
    if (std::chrono::steady_clock::now() > deadline) {
      for (const auto& [pid, signal] : waiting) std::fprintf(stderr, "kill_at_segment: no segment of %d\n", pid);
      return 1;
    }
    shm_info info{};
    const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
    for (int index = 0; index <= highest && !waiting.empty(); ++index) {
      shmid_ds status{};
      if (shmctl(index, SHM_STAT, &status) < 0) continue;
      if (auto it = waiting.find(status.shm_cpid); it != waiting.end()) {
        kill(it->first, it->second);
        waiting.erase(it);
      }
    }
  }
  return 0;
}
