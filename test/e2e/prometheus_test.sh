#!/usr/bin/env bash
# A real Prometheus server scrapes the agent, once with its default Accept
# header (text) and once with native histograms on (delimited protobuf
# first), and its query API returns the agent's gauges.
# timeout: 150
source "$(dirname "$0")/lib.sh"

sandbox orvx-prom "$E2E_DIR/prometheus.bash"
