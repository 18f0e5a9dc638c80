#!/usr/bin/env bash
# A real Prometheus server scrapes the agent, once with its default Accept
# header (text) and once with native histograms on (delimited protobuf
# first), and its query API returns the agent's gauges.
# host: orvx-prom
# timeout: 150
source "$(dirname "$0")/lib.sh"

start_agent --shared-net agent GIN_MODE=debug --
serving agent

cat >"$WORK/prometheus.yml" <<'YAML'
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: orv
    static_configs:
      - targets: ['127.0.0.1:8080']
YAML

# query EXPR: the API's answer to an instant query.
query() { curl -s http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1"; }
# has_value EXPR VALUE: one series whose value is VALUE.
has_value() { query "$1" | grep -q "\"value\":\[[0-9.]*,\"$2\"\]"; }

for features in "" "--enable-feature=native-histograms"; do
  rm -rf "$WORK/data"
  # shellcheck disable=SC2086
  prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/data" \
    --web.listen-address=127.0.0.1:9090 $features 2>"$WORK/prom.err" &
  prom=$!
  wait_for 60 has_value 'up{job="orv"}' 1 || fail "[$features] up is not 1: $(query 'up') $(tail -n 5 "$WORK/prom.err")"
  # Gauges on every host; the process monitor is only on player hosts.
  wait_for 10 has_value 'vaz_ssh_tunnel_status{job="orv"}' 0 ||
    fail "[$features] no vaz_ssh_tunnel_status: $(query '{job="orv"}')"
  kill "$prom"
  wait "$prom" || true
done
