#!/usr/bin/env bash
# A stop at any instant leaves no capture segment beyond the agent's next
# start: agents stopped (SIGTERM, as systemctl stop does) or killed
# (SIGKILL) the moment their first segment appears, even between its
# creation and its removal mark. A stop waits for the mark, so SIGTERM
# leaves nothing; what SIGKILL leaves, the next start removes before its
# first cycle ends. In an IPC namespace of its own.
# host: orv-7
# ipc: private
# timeout: 120
source "$(dirname "$0")/lib.sh"

start_xvfb 1920x1080x24 '#204080'
# segments: "pid mode" of every segment in the namespace ("1601" once
# marked for removal).
segments() { awk 'NR > 1 { print $5, $3 }' /proc/sysvipc/shm; }

# Sixteen agents at once, half of them to be killed and half stopped the
# moment their first capture's segment appears.
declare -A signal_of
targets=()
for i in $(seq 16); do
  start_agent "a$i" DISPLAY="$display"
  signal_of[$!]=$([ $((i % 2)) -eq 0 ] && echo KILL || echo TERM)
  targets+=("${signal_of[$!]}:$!")
done
"$KILL_AT_SEGMENT" 40 "${targets[@]}" || fail "not every agent made a segment"
for pid in "${!signal_of[@]}"; do
  status=0
  wait "$pid" || status=$?
  want=$([ "${signal_of[$pid]}" = KILL ] && echo 137 || echo 143)
  expect_eq "$want" "$status" "exit status of agent $pid (${signal_of[$pid]})"
done

left_by() { segments | awk -v pid="$1" '$1 == pid'; }
killed=0
for pid in "${!signal_of[@]}"; do
  if [ "${signal_of[$pid]}" = TERM ]; then
    [ -z "$(left_by "$pid")" ] || fail "a stopped agent left a segment: $(left_by "$pid")"
  elif [ -n "$(left_by "$pid")" ]; then
    killed=$((killed + 1))
  fi
done
echo "killed agents that left a segment: $killed of 8"

# The next start removes them before its first cycle is judged.
start_agent next DISPLAY="$display"
wait_for 30 above vaz_display_last_check_timestamp_seconds "$WORK/next/orv.prom" 0 ||
  fail "no judged cycle: $(cat "$WORK/next/err")"
others=$(segments | awk -v pid="$!" '$1 != pid')
[ -z "$others" ] || fail "segments left after the next start: $others"
if [ "$killed" -gt 0 ]; then
  expect_eq 1 "$(grep -c "Removed $killed capture segments\? left behind by an earlier run" "$WORK/next/err")" \
    "the line about the removed segments"
fi
kill "$!"
