#pragma once
// The agent's gauges in a registry of a test's, benchmark's or fuzz target's
// own, named and described as the monitors register them. Header-only: it
// takes the monitors' constants, not their libraries.

#include <memory>

#include "pkg/metrics/registry.hpp"
#include "pkg/monitoring/displays/detect.hpp"
#include "pkg/monitoring/processes/processes.hpp"
#include "pkg/monitoring/processes/ssh_tunnel.hpp"

namespace orv::testsupport {

struct AgentGauges {
  std::shared_ptr<metrics::Gauge> cefclients;
  std::shared_ptr<metrics::Gauge> tunnel;
  std::shared_ptr<metrics::Gauge> stuck;
  std::shared_ptr<metrics::Gauge> lastCheck;
  std::shared_ptr<metrics::Gauge> unchanged;
  std::shared_ptr<metrics::Gauge> blanked;
  std::shared_ptr<metrics::Gauge> blankAfter;
};

// Registers every gauge of the agent at 0; a failure ends the process, as
// MustRegisterGauge does.
inline AgentGauges registerAgentGauges(metrics::Registry& registry) {
  AgentGauges gauges;
  gauges.cefclients =
      metrics::MustRegisterGauge(registry, processes::kProcessesGaugeName, processes::kProcessesGaugeHelp);
  gauges.tunnel = metrics::MustRegisterGauge(registry, processes::kTunnelGaugeName, processes::kTunnelGaugeHelp);
  gauges.stuck = metrics::MustRegisterGauge(registry, displays::kGaugeName, displays::kGaugeHelp);
  gauges.lastCheck = metrics::MustRegisterGauge(registry, displays::kLastCheckName, displays::kLastCheckHelp);
  gauges.unchanged = metrics::MustRegisterGauge(registry, displays::kUnchangedName, displays::kUnchangedHelp);
  gauges.blanked = metrics::MustRegisterGauge(registry, displays::kBlankedName, displays::kBlankedHelp);
  gauges.blankAfter = metrics::MustRegisterGauge(registry, displays::kBlankAfterName, displays::kBlankAfterHelp);
  return gauges;
}

}  // namespace orv::testsupport
