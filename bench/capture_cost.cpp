// capture_cost DISPLAY SERVER_PID WIDTH HEIGHT [CYCLES]: what the display
// monitor's captures cost, each as the CPU time of whole processes: the X
// server's (every thread of SERVER_PID, from the scheduler's statistics)
// and this process's, which runs the monitor's own cycle (DisplayWatch::tick
// without its pause: two captures of the WIDTH x HEIGHT screen, each
// judged) on one connection, as the agent does. Beside them, one memcpy of
// a frame's bytes (WIDTH x HEIGHT x 4) timed in the same run, between the
// cycles. Prints one line: the medians over the cycles, in milliseconds per
// capture, "server_ms agent_ms memcpy_ms cycles". bench/capture_cost.sh runs
// it; it uses only what every version of the monitor offers, so that one
// source measures before and after a change.
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/metrics/registry.hpp"
#include "pkg/monitoring/displays/detect.hpp"
#include "pkg/x11/x11shm.hpp"

namespace {

using namespace orv;

// Nanoseconds every thread of `pid` has run on a CPU.
uint64_t processRunNanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
      uint64_t ns = 0;
      in >> ns;
      total += ns;
    }
    ::closedir(d);
  }
  return total;
}

uint64_t nanoseconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: capture_cost DISPLAY SERVER_PID WIDTH HEIGHT [CYCLES]\n");
    return 2;
  }
  const std::string display = argv[1];
  const pid_t server = std::atoi(argv[2]);
  const size_t width = std::strtoul(argv[3], nullptr, 10), height = std::strtoul(argv[4], nullptr, 10);
  const int cycles = argc > 5 ? std::atoi(argv[5]) : 40;
  const size_t frame = width * height * 4;

  x11::Client client({.display = display, .authorityFile = "/dev/null"});
  metrics::Registry registry;
  auto gauges = displays::setup(registry);
  displays::DisplayWatch watch(gauges, client, {.pause = std::chrono::seconds(0)});
  // The first cycle connects and makes what is kept; it is not counted.
  watch.tick();
  if (gauges.DisplayLastCheckTimestamp->Value() == 0) {
    std::fprintf(stderr, "capture_cost: the first cycle on %s was not judged\n", display.c_str());
    return 1;
  }

  // Two frames of memory, touched once, for the memcpy beside the captures.
  std::vector<uint8_t> from(frame, 1), to(frame, 2);
  std::vector<double> serverMs, agentMs, memcpyMs;
  for (int i = 0; i < cycles; ++i) {
    const double judgedBefore = gauges.DisplayLastCheckTimestamp->Value();
    const uint64_t s0 = processRunNanoseconds(server), a0 = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    watch.tick();
    const uint64_t s1 = processRunNanoseconds(server), a1 = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    if (gauges.DisplayLastCheckTimestamp->Value() == judgedBefore) {
      std::fprintf(stderr, "capture_cost: a cycle on %s was not judged\n", display.c_str());
      return 1;
    }
    serverMs.push_back(static_cast<double>(s1 - s0) / 2e6);
    agentMs.push_back(static_cast<double>(a1 - a0) / 2e6);
    for (int k = 0; k < 3; ++k) {
      const uint64_t m0 = nanoseconds(CLOCK_MONOTONIC);
      std::memcpy(to.data(), from.data(), frame);
      asm volatile("" : : "r"(to.data()) : "memory");
      memcpyMs.push_back(static_cast<double>(nanoseconds(CLOCK_MONOTONIC) - m0) / 1e6);
    }
  }
  std::printf("%.3f %.3f %.3f %d\n", median(serverMs), median(agentMs), median(memcpyMs), cycles);
  return 0;
}
