#!/usr/bin/env bash
# A file written for the agent's gauges is exactly the expected text,
# passes promtool, and node_exporter's textfile collector serves it.
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/textfile_peers.bash"
