// The per-request work of "/metrics" without the socket: negotiation over
// the Accept headers Prometheus sends, and the whole handler in text, gzip
// and delimited protobuf.
#include <benchmark/benchmark.h>

#include "pkg/http/metrics_handler.hpp"
#include "pkg/metrics/negotiate.hpp"
#include "test/support/agent_gauges.hpp"

namespace {

using namespace orv;

// An entry without a q weighs 1, so this ranks OpenMetrics 1.0.0 first, then 0.0.1 at 0.75, plain
// text at 0.5 and anything else at 0.1.
const char* const kPrometheus2 =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// Protobuf carries no q and so weighs 1, ahead of OpenMetrics 1.0.0, which is lowered to 0.8 here.
const char* const kProtobufFirst =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

void BM_Negotiate(benchmark::State& state, const char* accept) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Negotiate(accept));
}
BENCHMARK_CAPTURE(BM_Negotiate, none, "");
BENCHMARK_CAPTURE(BM_Negotiate, prometheus2, kPrometheus2);
BENCHMARK_CAPTURE(BM_Negotiate, protobuf_first, kProtobufFirst);

// The registry, gauges and handler are built once, outside the timed loop; each iteration pays for
// a fresh Response, so no body or header carries over from the one before.
void BM_Handler(benchmark::State& state, const char* accept, const char* acceptEncoding) {
  metrics::Registry registry;
  const auto gauges = testsupport::registerAgentGauges(registry);
  gauges.cefclients->Set(2);
  gauges.tunnel->Set(1);
  gauges.stuck->Set(3);
  const http::Handler handler = http::ExpositionHandler(registry);
  for (auto _ : state) {
    http::Response response;
    handler(http::Request{"GET", "/metrics", accept, acceptEncoding}, response);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK_CAPTURE(BM_Handler, text, "", "");
// This header prefers OpenMetrics while the case above sends none, so the two can differ in format
// as well as in compression.
BENCHMARK_CAPTURE(BM_Handler, text_gzip, kPrometheus2, "gzip");
BENCHMARK_CAPTURE(BM_Handler, delimited_gzip, kProtobufFirst, "gzip");

}  // namespace
