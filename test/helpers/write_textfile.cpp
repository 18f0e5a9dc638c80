// Writes a metrics file for a registry holding the agent's gauges:
//   write_textfile FILE PLAYERS TUNNEL STUCK LAST_CHECK UNCHANGED BLANKED BLANK_AFTER
#include <cstdio>
#include <string>

#include "pkg/metrics/registry.hpp"
#include "pkg/metrics/textfile.hpp"
#include "test/support/agent_gauges.hpp"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s FILE PLAYERS TUNNEL STUCK LAST_CHECK UNCHANGED BLANKED BLANK_AFTER\n", argv[0]);
    return 2;
  }
  orv::metrics::Registry registry;
  const auto gauges = orv::testsupport::registerAgentGauges(registry);
  gauges.cefclients->Set(std::stod(argv[2]));
  gauges.tunnel->Set(std::stod(argv[3]));
  gauges.stuck->Set(std::stod(argv[4]));
  gauges.lastCheck->Set(std::stod(argv[5]));
  gauges.unchanged->Set(std::stod(argv[6]));
  gauges.blanked->Set(std::stod(argv[7]));
  gauges.blankAfter->Set(std::stod(argv[8]));
  if (auto r = orv::metrics::WriteToTextfile(argv[1], registry); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
