#!/usr/bin/env bash
# The body of processes_test.sh on a host that is no player, run in its sandbox.
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
cp /bin/sleep "$WORK/cefclient"
"$WORK/cefclient" 600 &
start_agent p GIN_MODE=debug -- -poll_interval=200ms
ticks() { grep -c 'Failed to open SSH pidfile' "$WORK/p/err" || true; }
until [ "$(ticks)" -ge 3 ] && grep -q '^vaz_ssh_tunnel_status ' "$target" 2>/dev/null; do
  [ "$SECONDS" -lt 20 ] || fail "$HOST_NAME: no tunnel ticks; log: $(cat "$WORK/p/err")"
  ! grep -qs cefclient "$target" || fail "$HOST_NAME shows the player gauge: $(cat "$target")"
  sleep 0.1
done
! grep -q cefclient "$target" || fail "$HOST_NAME shows the player gauge: $(cat "$target")"
