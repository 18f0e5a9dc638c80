// The export's per-tick work: gathering the three gauges and encoding them,
// and one atomic replacement of the metrics file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/metrics/registry.hpp"
#include "pkg/metrics/exposition.hpp"
#include "pkg/metrics/textfile.hpp"

namespace {

using namespace orv::metrics;

void threeGauges(Registry& r) {
  MustRegisterGauge(r, "vaz_cefclient_processes", "The number of cefclient processes running on this player")->Set(2);
  MustRegisterGauge(r, "vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel")->Set(1);
  MustRegisterGauge(r, "vaz_stuck_on_colour", "The number of times dmp is stuck on a colour")->Set(1234567);
}

void BM_GatherAndEncodeText(benchmark::State& state) {
  Registry registry;
  threeGauges(registry);
  for (auto _ : state) {
    auto g = registry.Gather();
    auto text = Encode(Format::kText, g.families);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GatherAndEncodeText);

void BM_WriteToTextfile(benchmark::State& state) {
  Registry registry;
  threeGauges(registry);
  char dir[] = "/tmp/bench_textfile.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string target = std::string(dir) + "/orv.prom";
  for (auto _ : state) {
    if (!WriteToTextfile(target, registry)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteToTextfile);

}  // namespace
