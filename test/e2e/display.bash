#!/usr/bin/env bash
# The display monitor in the running agent: a screen of one solid colour is
# counted in the metrics file; without a display the monitor says so once,
# in the production log line form, and tries again quietly.
# host: orv-7
# timeout: 180
source "$(dirname "$0")/lib.sh"

# Huge pages for shared memory as the system has them and, where this
# machine lets the setting be changed, the other way too.
thp_settings
segments() { awk -v pid="$1" 'NR > 1 && $5 == pid' /proc/sysvipc/shm; }
no_segments() { [ -z "$(segments "$1")" ]; }
# kept_segment PID: PID holds one segment, marked for removal (mode 1xxx) and
# attached by both sides, the agent and the X server.
kept_segment() { segments "$1" | awk '$3 ~ /^1[0-7][0-7][0-7]$/ && $7 == 2 { n++ } END { exit !(NR == 1 && n == 1) }'; }
for setting in "${settings[@]}"; do
  set_thp "$setting"
  start_xvfb 1920x1080x24 '#204080'
  xset -display "$display" s off  # as a player's session does, or the agent warns of the timeout

  # The first cycle ends about 12 s after start; the file follows within 1 s.
  start_agent "$setting" DISPLAY="$display" GIN_MODE=debug
  target=$WORK/$setting/orv.prom
  wait_for 25 grep -Eqs '^vaz_stuck_on_colour [1-9][0-9]*$' "$target" ||
    fail "$setting: no finding: $(cat "$target" 2>/dev/null) / $(cat "$WORK/$setting/err")"
  # Nothing but the line naming the display watched.
  if grep -E 'monitoring/displays|x11' "$WORK/$setting/err" |
    grep -v $'\tINFO\tmonitoring/displays\t.*\tWatching display :'; then
    fail "the display monitor or its client logged"
  fi
  # Between cycles the agent keeps its connection's one segment.
  kept_segment "$agent" || fail "$setting: not one kept segment: $(segments "$agent")"
  # Killed at any moment (a service restart), the agent leaves no segment
  # behind: the segment was marked for removal as soon as the agent had
  # attached it, so it goes with the server's detach of the dead client.
  # (Only a kill between the two calls that create and attach it could
  # leave one; the mark, SHM_DEST in the mode, shows that moment has
  # passed.) The stopped server holds the segment while the agent dies.
  kill -STOP "$xvfb"
  kill -KILL "$agent"
  kill -CONT "$xvfb"
  wait_for 10 no_segments "$agent" ||
    fail "$setting: segments left: $(segments "$agent")"
  kill "$xvfb"
  wait "$xvfb" || true
done

# No display at all, production preset: exactly one JSON line for the
# failed connection, members in the production order, however often the
# monitor tries again, and both gauges at 0.
start_agent none
target=$WORK/none/orv.prom
wait_for 20 grep -q 'Failed to connect to X11' "$WORK/none/err" || fail "no log line: $(cat "$WORK/none/err")"
sleep 21  # two more attempts, at the first two ticks
grep -qsx 'vaz_stuck_on_colour 0' "$target" || fail "gauge: $(cat "$target" 2>/dev/null)"
grep -qsx 'vaz_display_last_check_timestamp_seconds 0' "$target" || fail "last check: $(cat "$target" 2>/dev/null)"
expect_eq 1 "$(grep -c 'Failed to connect to X11' "$WORK/none/err")" "lines about the connection"
expect_eq 1 "$(grep -c '"logger":"monitoring/displays"' "$WORK/none/err")" "lines of the display monitor"
line=$(grep 'Failed to connect to X11' "$WORK/none/err")
json='^\{"level":"error","ts":[0-9]+(\.[0-9]+)?,"logger":"monitoring/displays","caller":"displays/detect\.cpp:[0-9]+","msg":"Failed to connect to X11","stacktrace":"([^"\\]|\\.)+"\}$'
[[ "$line" =~ $json ]] || fail "not the production line: $line"
kill "$agent"
