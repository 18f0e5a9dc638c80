#!/usr/bin/env bash
# Stack traces leave no standing memory behind: 20 s after the agent's first
# traced entry it is resident in at most 8 MB besides the capture segment it
# keeps for its connection, at most 2 MB of it anonymous.
# Two agents, each in a sandbox of its own and both at once: one with no
# display, one whose display stops answering after set-up so that every
# cycle's capture fails and is traced.
# timeout: 150
source "$(dirname "$0")/lib.sh"
if [ -n "${SANITIZERS:-}" ]; then
  echo "SKIP: memory bounds do not hold for a build with $SANITIZERS" >&2
  exit 77
fi

sandbox orv-7 "$E2E_DIR/trace_memory.bash" no-display &
no_display=$!
sandbox orv-7 "$E2E_DIR/trace_memory.bash" stopped-display &
stopped_display=$!

rc=0
wait "$no_display" || rc=1
wait "$stopped_display" || rc=1
exit "$rc"
