// Named loggers: a call below the level gate (no formatting, no clock), a
// full error entry with its stack trace from a call chain traced before (its
// frames cached), and one from a call chain never traced (a debug-information
// session), written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "pkg/log/logger.hpp"
#include "pkg/log/stacktrace.hpp"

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

// Each instance is a call site of its own, so its return address is one that
// no trace has seen.
template <int Site>
[[gnu::noinline]] void failAt(const Logger& logger) {
  logger.Errorf("Failed to capture the screen at site {}", Site);
  asm volatile("");  // keeps the call from becoming a tail call
}

template <int... Sites>
constexpr std::array<void (*)(const Logger&), sizeof...(Sites)> sitesOf(std::integer_sequence<int, Sites...>) {
  return {failAt<Sites>...};
}
// Twice the cache's size: a site comes round again only after it was evicted.
constexpr auto kSites = sitesOf(std::make_integer_sequence<int, 2 * orv::log::detail::kCachedAddresses>());

// Production preset; every entry comes from a call site not traced before.
void BM_ErrorEntryFromANewCallChain(benchmark::State& state) {
  DevNull out;
  auto now = std::chrono::system_clock::now();
  const Logger logger(orv::log::buildRoot("release", {out.fd(), out.fd()}, [&now] {
                        return now += std::chrono::seconds(1);
                      })->named("monitoring/displays"));
  static size_t next = 0;
  for (auto _ : state) kSites[next++ % kSites.size()](logger);
}
BENCHMARK(BM_ErrorEntryFromANewCallChain)->Unit(benchmark::kMillisecond);

}  // namespace
