#!/usr/bin/env bash
# With no options the agent writes the default path every 30 s, and not
# before the first tick.
# host: orv-7
# timeout: 90
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
start_agent --shared-net default GIN_MODE=debug --
sleep 2
[ ! -e "$target" ] || fail "file written before the first tick"
wait_for 40 test -f "$target" || fail "no file at $target: $(cat "$WORK/default/err")"
kill -0 "$agent" || fail "agent is not running"
kill "$agent"
