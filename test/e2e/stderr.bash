#!/usr/bin/env bash
# Standard error closed at start, or a pipe whose reader goes away: the
# agent carries on serving and writing its file, its lines lost, and no
# line ever lands in one of its own sockets or files.
# host: orv-7
# timeout: 90
source "$(dirname "$0")/lib.sh"

mkdir "$WORK/m"
target="$WORK/m/orv.prom"
scrape() { curl -sf --max-time 2 http://127.0.0.1:8080/metrics; }
# rewritten N: waits until the metrics file has been replaced N more times
# (each replacement is a new file, so a new inode).
rewritten() {
  local n=$1 last now deadline=$((SECONDS + 20))
  last=$(stat -c %i "$target" 2>/dev/null || echo none)
  while [ "$n" -gt 0 ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    now=$(stat -c %i "$target" 2>/dev/null || echo none)
    if [ "$now" != "$last" ]; then n=$((n - 1)); last=$now; fi
    sleep 0.1
  done
}

# No pid file and no display: the tunnel monitor writes a line at every
# tick, the display monitor one at start.
for how in closed broken-pipe; do
  rm -f "$target" "$WORK/err"
  if [ "$how" = closed ]; then
    start_agent --shared-net --stderr=- "$how" GIN_MODE=debug -- -poll_interval=1s -metrics_filename="$target"
  else
    mkfifo "$WORK/err"
    start_agent --shared-net --stderr="$WORK/err" "$how" GIN_MODE=debug -- -poll_interval=1s -metrics_filename="$target"
    head -n 1 "$WORK/err" >/dev/null  # the reader goes once it has one line
  fi
  serving "$how"
  rewritten 3 || fail "$how: the metrics file is not being written"
  kill -0 "$agent" || fail "$how: the agent has ended"
  [ "$how" = broken-pipe ] || expect_eq /dev/null "$(readlink "/proc/$agent/fd/2")" "$how: descriptor 2"
  scrape | grep -qx 'vaz_ssh_tunnel_status 0' || fail "$how: $(scrape)"
  grep -q Failed "$target" && fail "$how: log text in the metrics file: $(cat "$target")"
  kill "$agent"
  wait "$agent" || true
done
