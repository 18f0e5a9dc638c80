// Named loggers: a call below the level gate (no formatting, no clock) and a
// full error entry with its stack trace, written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "pkg/log/logger.hpp"

namespace {

using orv::log::Logger;

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY)) {}
  ~DevNull() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

void BM_BelowLevelGate(benchmark::State& state) {
  DevNull out;
  const Logger logger(orv::log::buildRoot("release", {out.fd(), out.fd()})->named("x11"));
  int i = 0;
  for (auto _ : state) {
    logger.Debugf("capture {} of {} took {}", ++i, "screen", 1.5);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BelowLevelGate);

[[gnu::noinline]] void failOnce(const Logger& logger, int attempt) {
  logger.Errorf("Failed to capture the screen, attempt {}", attempt);
}

// Arg 1: production (JSON; the clock moves a second per entry so sampling
// never drops one); arg 0: development.
void BM_ErrorEntryWithStackTrace(benchmark::State& state) {
  DevNull out;
  const bool production = state.range(0) == 1;
  auto now = std::chrono::system_clock::now();
  const Logger logger(orv::log::buildRoot(production ? "release" : "", {out.fd(), out.fd()}, [&now] {
                        return now += std::chrono::seconds(1);
                      })->named("monitoring/displays"));
  int i = 0;
  for (auto _ : state) failOnce(logger, ++i);
}
BENCHMARK(BM_ErrorEntryWithStackTrace)->ArgName("production")->Arg(1)->Arg(0);

}  // namespace
