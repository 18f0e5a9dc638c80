#!/usr/bin/env bash
# The SSH tunnel monitor on a host that is no player: no pid file, a live
# tunnel, a killed and reaped one, and one that is killed but left a zombie.
# host: orvx-1
# timeout: 120
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
pidfile=/home/orv-admin/tunnel.pid
status_is() { grep -qx "vaz_ssh_tunnel_status $1" "$target" 2>/dev/null; }
show() { echo "file: $(cat "$target" 2>&1); log: $(tail -n 5 "$WORK/p/err")"; }

start_agent --shared-net p GIN_MODE=debug -- -poll_interval=200ms
wait_for 10 grep -qx 'Failed to open SSH pidfile' "$WORK/p/err" || fail "no pid file, but: $(show)"
wait_for 10 status_is 0 || fail "no pid file: $(show)"

# The name holds "(" and ")", as the kernel's stat record then shows it.
program="$WORK/ssh (tunnel)"
cp /bin/sleep "$program"
"$program" 600 &
tunnel=$!
printf '  %s \n' "$tunnel" >"$pidfile.new" && mv "$pidfile.new" "$pidfile"
wait_for 10 status_is 1 || fail "live tunnel $tunnel: $(show)"
scraped=$(curl -s http://127.0.0.1:8080/metrics)
grep -qx 'vaz_ssh_tunnel_status 1' <<<"$scraped" || fail "/metrics: $scraped"

kill "$tunnel"
wait "$tunnel" || true
wait_for 10 status_is 0 || fail "killed tunnel: $(show)"
grep -qx 'SSH Tunnel pid found, but no process with that pid' "$WORK/p/err" || fail "no 'no process' line: $(show)"

# A tunnel under a parent that never reaps it; killed, it stays a zombie.
bash -c '"$1" 600 & echo "$!" >"$2.new" && mv "$2.new" "$2"; exec sleep 600' _ "$program" "$pidfile" &
wait_for 10 status_is 1 || fail "second tunnel: $(show)"
zombie=$(cat "$pidfile")
kill "$zombie"
wait_for 10 grep -q ') Z ' "/proc/$zombie/stat" || fail "tunnel $zombie is no zombie"
wait_for 10 status_is 0 || fail "zombie tunnel: $(show)"
