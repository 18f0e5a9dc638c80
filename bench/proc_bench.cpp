// The process lister in-process, over this machine's /proc: one listing and
// count per iteration, and one lookup of a live pid.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "pkg/monitoring/processes/proc.hpp"

namespace {

using orv::processes::ProcReader;

void BM_ListAndCount(benchmark::State& state) {
  ProcReader reader;
  size_t listed = 0;
  for (auto _ : state) {
    auto processes = reader.List();
    listed = processes->size();
    benchmark::DoNotOptimize(orv::processes::countRunning(*processes, "cefclient"));
  }
  state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListAndCount);

void BM_FindLivePid(benchmark::State& state) {
  ProcReader reader;
  const pid_t self = ::getpid();
  for (auto _ : state) benchmark::DoNotOptimize(reader.Find(self));
}
BENCHMARK(BM_FindLivePid);

}  // namespace
