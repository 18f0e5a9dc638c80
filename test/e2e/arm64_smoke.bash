#!/usr/bin/env bash
# The body of arm64_smoke.sh, run in its sandbox.
source "$(dirname "$0")/lib.sh"

cp /bin/sleep "$WORK/cefclient"
for _ in 1 2; do "$WORK/cefclient" 600 & done
sleep 600 &
echo $! >/home/orv-admin/tunnel.pid

# Huge pages for shared memory as the system has them and, where this
# machine lets the setting be changed, the other way too (restored after):
# the package asks for them on players.
thp_settings
file=/opt/node_exporter/textfile_collector/orv.prom
scrape() {
  curl -sf -o "$WORK/scrape" http://127.0.0.1:8080/metrics &&
    grep -qx 'vaz_cefclient_processes 2' "$WORK/scrape" &&
    grep -qx 'vaz_ssh_tunnel_status 1' "$WORK/scrape" &&
    grep -Eqx 'vaz_stuck_on_colour [1-9][0-9]*' "$WORK/scrape"
}
ended() { [ ! -e "/proc/$1" ] || grep -qs '^[0-9]* ([^)]*) Z' "/proc/$1/stat"; }
for setting in "${settings[@]}"; do
  set_thp "$setting"
  rm -f "$file"
  start_xvfb 1920x1080x24 '#204080'

  DISPLAY="$display" XAUTHORITY=/dev/null $EMULATE "$AGENT" -poll_interval=1s 2>"$WORK/err" &
  agent=$!
  # The first screen cycle ends about 12 s after start.
  wait_for 60 scrape || fail "$setting: /metrics: $(cat "$WORK/scrape" 2>/dev/null) / log: $(cat "$WORK/err")"
  wait_for 10 grep -Eqsx 'vaz_stuck_on_colour [1-9][0-9]*' "$file" ||
    fail "$setting: metrics file: $(cat "$file" 2>&1) / log: $(cat "$WORK/err")"
  if grep -E 'monitoring/displays|x11' "$WORK/err"; then fail "$setting: the display monitor or its client logged"; fi
  kill "$xvfb"
  wait "$xvfb" || true
  kill "$agent"
  wait_for 10 ended "$agent" || fail "$setting: the agent did not end on SIGTERM"
done
