#!/usr/bin/env bash
# "/metrics" of the agent beside nginx (one worker process) serving the same
# bytes as a static file, measured in one run inside namespaces of their own
# (needs root). "server" is the HTTP endpoint alone (bench/http_serve_only),
# which tells its memory from that of the monitors.
#  - resident memory idle after the first scrape, and per idle kept-alive
#    connection with 5,000 open;
#  - requests per second at wrk -t2 -c64, plain and gzip, with the ratio to
#    nginx;
#  - CPU seconds per 10,000 responses.
#   bash bench/http_load.sh build/default [seconds per wrk run, default 10]
set -euo pipefail
build=$(realpath "${1:-build/default}")
export AGENT=$build/cmd/orv-monitoring-agent/orv-monitoring-agent
export IDLE=$build/bench/http_idle_conns
export SERVE_ONLY=$build/bench/http_serve_only
export DURATION=${2:-10}
source "$(dirname "$0")/../test/e2e/lib.sh"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_load.sh: $tool missing (scripts/install-deps)" >&2; exit 1; }
done

sandbox orv-bench <<'SCRIPT'
ulimit -n "$(ulimit -Hn)"
mkdir -p "$WORK/www" "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 12000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 11000; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  types {}
  default_type "text/plain; version=0.0.4; charset=utf-8";
  gzip on;
  gzip_types *;
  gzip_min_length 0;
  server {
    listen 127.0.0.1:8081;
    root $WORK/www;
  }
}
CONF

"$AGENT" -metrics_filename="$WORK/orv.prom" 2>"$WORK/agent.err" &
agent=$!
wait_for 10 curl -sf -o "$WORK/www/metrics" http://127.0.0.1:8080/metrics || fail "agent: $(cat "$WORK/agent.err")"
nginx -c "$WORK/nginx/nginx.conf" &
nginx=$!
wait_for 10 curl -sf -o /dev/null http://127.0.0.1:8081/metrics || fail "nginx: $(cat "$WORK/nginx/error.log")"
cmp <(curl -s http://127.0.0.1:8081/metrics) "$WORK/www/metrics" || fail "nginx serves other bytes"
echo "body: $(wc -l <"$WORK/www/metrics") lines, $(wc -c <"$WORK/www/metrics") bytes"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

# memory NAME PID PORT: idle RSS, then RSS per idle connection with 5,000 open.
memory() {
  local idle held
  sleep 1
  idle=$(rss_kb "$2")
  rm -f "$WORK/hold" && mkfifo "$WORK/hold"
  "$IDLE" "$3" 5000 <"$WORK/hold" >"$WORK/idle.out" &
  local client=$!
  exec 7>"$WORK/hold"
  wait_for 60 grep -q ready "$WORK/idle.out" || fail "$1: idle connections did not open"
  sleep 1
  held=$(rss_kb "$2")
  exec 7>&-
  wait "$client"
  printf '%-6s RSS idle %6d KB; with 5000 idle connections %6d KB: %5d bytes per connection\n' \
    "$1" "$idle" "$held" $(((held - idle) * 1024 / 5000))
}

# load NAME PID PORT [HEADER]: requests/s at -t2 -c64, CPU s per 10,000.
load() {
  local before after out reqs
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c64 -d"${DURATION}s" ${4:+-H "$4"} "http://127.0.0.1:$3/metrics")
  after=$(cpu_ticks "$2")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  grep -q 'Non-2xx\|Socket errors' <<<"$out" && echo "$out"
  printf '%-6s %-5s %9.0f req/s, %.3f CPU s per 10,000 responses\n' "$1" "${4:+gzip}" "$rate" \
    "$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$reqs" 'BEGIN {print t / hz / n * 10000}')"
}

"$SERVE_ONLY" 8082 &
server=$!
wait_for 10 curl -sf -o /dev/null http://127.0.0.1:8082/metrics || fail "http_serve_only does not answer"

memory agent "$agent" 8080
memory server "$server" 8082
memory nginx "$nginx" 8081
for header in "" "Accept-Encoding: gzip"; do
  load agent "$agent" 8080 "$header"
  agent_rate=$rate
  load nginx "$nginx" 8081 "$header"
  printf 'ratio  %-5s %.2f of nginx\n' "${header:+gzip}" "$(awk -v a="$agent_rate" -v n="$rate" 'BEGIN {print a / n}')"
done
kill "$agent" "$nginx" "$server"
SCRIPT
