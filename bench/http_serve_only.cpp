// The HTTP endpoint alone, without the monitors: three gauges, "/metrics"
// and "/debug/vars" on 127.0.0.1:PORT. Separates the server's own memory
// from the agent's in bench/http_load.sh.
//   http_serve_only PORT
#include <cstdio>
#include <cstdlib>

#include "pkg/http/debug_vars.hpp"
#include "pkg/http/metrics_handler.hpp"
#include "pkg/http/server.hpp"
#include "test/support/agent_gauges.hpp"

int main(int argc, char** argv) {
  using namespace orv;
  if (argc != 2) return 2;
  auto& registry = *new metrics::Registry;
  const auto gauges = testsupport::registerAgentGauges(registry);
  gauges.cefclients->Set(2);
  gauges.tunnel->Set(1);
  http::Router& router = http::DefaultRouter();
  http::HandleDebugVars(router, {argv, argv + argc});
  router.Handle("/metrics", http::ExpositionHandler(registry));
  const auto failure = http::ListenAndServe(router, static_cast<std::uint16_t>(std::atoi(argv[1])));
  std::fprintf(stderr, "%s\n", failure.text().c_str());
  return 2;
}
