#!/usr/bin/env bash
# The body of processes_test.sh on a player host, run in its sandbox.
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
for name in cefclient cefclient2 CefClient; do cp /bin/sleep "$WORK/$name"; done
players=()
for _ in 1 2 3; do "$WORK/cefclient" 600 & players+=($!); done
"$WORK/cefclient2" 600 &
"$WORK/CefClient" 600 &
# Called cefclient on its command line, but its kernel name is sleep.
(exec -a cefclient sleep 600) &
# A player that has ended under a parent that never reaps it: a zombie.
bash -c '"$1" 1 & exec sleep 600' _ "$WORK/cefclient" &
zombie_player() { grep -qs '^[0-9]* (cefclient) Z ' /proc/[0-9]*/stat; }
wait_for 10 zombie_player || fail "no zombie cefclient"

start_agent p GIN_MODE=debug -- -poll_interval=200ms
wait_for 20 grep -qx 'vaz_cefclient_processes 3' "$target" ||
  fail "want 3 players; file: $(cat "$target" 2>&1); log: $(cat "$WORK/p/err")"

kill "${players[@]}"
wait "${players[@]}" || true
wait_for 20 grep -qx 'vaz_cefclient_processes 0' "$target" || fail "players gone, but: $(cat "$target")"
! grep -q 'Failed to read process list' "$WORK/p/err" || fail "listing failed: $(cat "$WORK/p/err")"
