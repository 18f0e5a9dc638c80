#!/usr/bin/env bash
# The player process monitor: which processes count as players, and on
# which hosts the gauge exists at all.
# timeout: 120
source "$(dirname "$0")/lib.sh"

sandbox orv-7 "$E2E_DIR/processes.bash"

# Hosts that are no players never show the gauge: watched over three ticks
# of the tunnel monitor, which runs everywhere.
for host in ORV-7 orvx-1 orv; do
  sandbox "$host" "$E2E_DIR/processes_non_player.bash"
done
