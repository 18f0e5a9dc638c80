#!/usr/bin/env bash
# Fleet rehearsal: ten players, each an agent with a node_exporter beside it
# in network, host-name, mount and process namespaces of its own, on a
# bridge inside one outer network namespace that has no other interface and
# no route, so no packet leaves the machine. A real Prometheus runs the
# sample scrape configuration (file-based discovery) and the shipped alert
# rules, with their `for` durations and the metrics file's age limit
# shortened in its copy. Box 3's screen is one colour, box 5's tunnel is
# killed, box 7's agent is killed: exactly the alerts for those findings
# fire, each for that box alone.
# label: deploy
# timeout: 240
source "$(dirname "$0")/lib.sh"
sandbox fleet "$E2E_DIR/fleet.bash"
