#!/usr/bin/env bash
# The body of trace_memory_test.sh, run in its sandbox: one agent, with no
# display (no-display) or with one that dies after set-up (dead-display).
source "$(dirname "$0")/lib.sh"

# expect_small_memory PID WHAT
expect_small_memory() {
  kill -0 "$1" || fail "$2: the agent has ended"
  local rss anon
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status")
  echo "$2: VmRSS $rss kB, RssAnon $anon kB"
  [ "$rss" -le 8192 ] || fail "$2: VmRSS $rss kB is above 8 MB"
  [ "$anon" -le 2048 ] || fail "$2: RssAnon $anon kB is above 2 MB"
}

case $1 in
no-display)
  mkdir "$WORK/m"
  (unset DISPLAY; GIN_MODE=release exec "$AGENT" -poll_interval=1s -metrics_filename="$WORK/m/orv.prom" 2>"$WORK/err") &
  agent=$!
  wait_for 20 grep -q 'Failed to connect to X11' "$WORK/err" || fail "no entry: $(cat "$WORK/err")"
  grep -q '"stacktrace":' "$WORK/err" || fail "no stack trace: $(cat "$WORK/err")"
  sleep 20  # the bound holds from 20 s after the first traced entry on
  expect_small_memory "$agent" "no display"
  kill "$agent"
  ;;
dead-display)
  mkdir "$WORK/m"
  target="$WORK/m/orv.prom"
  start_xvfb 640x480x24 '#204080'
  (GIN_MODE=release DISPLAY="$display" XAUTHORITY=/dev/null \
    exec "$AGENT" -poll_interval=1s -metrics_filename="$target" 2>"$WORK/err") &
  agent=$!
  # A finding means the monitor is set up and has captured once.
  wait_for 25 grep -Eqs '^vaz_stuck_on_colour [1-9][0-9]*$' "$target" ||
    fail "no finding: $(cat "$target" 2>/dev/null) / $(cat "$WORK/err")"
  kill "$xvfb"
  wait_for 20 grep -q 'Failed to capture image data from screen' "$WORK/err" || fail "no entry: $(cat "$WORK/err")"
  sleep 20  # the bound holds from 20 s after the first traced entry on
  failures=$(grep -c '"msg":"Failed to capture image data from screen","stacktrace":"' "$WORK/err")
  [ "$failures" -ge 2 ] || fail "the captures did not fail each cycle: $(cat "$WORK/err")"
  expect_small_memory "$agent" "display gone after set-up ($failures traced entries)"
  kill "$agent"
  ;;
*) fail "usage: trace_memory.bash no-display|dead-display" ;;
esac
