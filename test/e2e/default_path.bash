#!/usr/bin/env bash
# The body of default_path_test.sh, run in its sandbox.
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
"$AGENT" 2>"$WORK/err" &
agent=$!
sleep 2
[ ! -e "$target" ] || fail "file written before the first tick"
wait_for 40 test -f "$target" || fail "no file at $target: $(cat "$WORK/err")"
kill -0 "$agent" || fail "agent is not running"
kill "$agent"
