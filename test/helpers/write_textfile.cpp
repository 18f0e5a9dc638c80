// Writes a metrics file for a registry holding the agent's four gauges:
//   write_textfile FILE PLAYERS TUNNEL STUCK LAST_CHECK
#include <cstdio>
#include <string>

#include "pkg/metrics/registry.hpp"
#include "pkg/metrics/textfile.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FILE PLAYERS TUNNEL STUCK LAST_CHECK\n", argv[0]);
    return 2;
  }
  orv::metrics::Registry registry;
  orv::metrics::MustRegisterGauge(registry, "vaz_display_last_check_timestamp_seconds",
                                  "Unix time of the last cycle whose two captures were judged")
      ->Set(std::stod(argv[5]));
  orv::metrics::MustRegisterGauge(registry, "vaz_stuck_on_colour", "The number of times dmp is stuck on a colour")
      ->Set(std::stod(argv[4]));
  orv::metrics::MustRegisterGauge(registry, "vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel")
      ->Set(std::stod(argv[3]));
  orv::metrics::MustRegisterGauge(registry, "vaz_cefclient_processes",
                                  "The number of cefclient processes running on this player")
      ->Set(std::stod(argv[2]));
  if (auto r = orv::metrics::WriteToTextfile(argv[1], registry); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
