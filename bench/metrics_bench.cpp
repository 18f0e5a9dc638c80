// The export's per-tick work: gathering the three gauges and encoding them,
// and one atomic replacement of the metrics file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/metrics/exposition.hpp"
#include "pkg/metrics/registry.hpp"
#include "pkg/metrics/textfile.hpp"
#include "test/support/agent_gauges.hpp"

namespace {

using namespace orv::metrics;

void threeGauges(Registry& r) {
  const auto gauges = orv::testsupport::registerAgentGauges(r);
  gauges.cefclients->Set(2);
  gauges.tunnel->Set(1);
  gauges.stuck->Set(1234567);
}

void BM_GatherAndEncodeText(benchmark::State& state) {
  Registry registry;
  threeGauges(registry);
  // Gathering sits inside the loop with the encoding, so the time covers both; the gauges never
  // change, so each pass encodes the same values.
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
  // mkdtemp overwrites the six X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char dir[] = "/tmp/bench_textfile.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string target = std::string(dir) + "/orv.prom";
  // The target stays the same, so only the first write creates it and later ones replace an
  // existing file.
  for (auto _ : state) {
    if (!WriteToTextfile(target, registry)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteToTextfile);

}  // namespace
