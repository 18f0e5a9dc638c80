#!/usr/bin/env bash
# The body of trace_memory_test.sh, run in its sandbox: one agent, with no
# display (no-display) or with one that stops answering after set-up
# (stopped-display).
source "$(dirname "$0")/lib.sh"

# expect_small_memory PID WHAT: at most 8 MB resident besides the capture
# segment the agent keeps for its connection (at most one 640x480 frame,
# 1200 kB), and at most 2 MB of it anonymous.
expect_small_memory() {
  kill -0 "$1" || fail "$2: the agent has ended"
  local rss anon shmem
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status")
  shmem=$(awk '/^RssShmem:/ {print $2}' "/proc/$1/status")
  echo "$2: VmRSS $rss kB, RssAnon $anon kB, RssShmem $shmem kB"
  [ "$((rss - shmem))" -le 8192 ] || fail "$2: VmRSS $rss kB less the segment's $shmem kB is above 8 MB"
  [ "$shmem" -le 1200 ] || fail "$2: RssShmem $shmem kB is more than one 640x480 frame"
  [ "$anon" -le 2048 ] || fail "$2: RssAnon $anon kB is above 2 MB"
}

case $1 in
no-display)
  start_agent m
  wait_for 20 grep -q 'Failed to connect to X11' "$WORK/m/err" || fail "no entry: $(cat "$WORK/m/err")"
  grep -q '"stacktrace":' "$WORK/m/err" || fail "no stack trace: $(cat "$WORK/m/err")"
  sleep 20  # the bound holds from 20 s after the first traced entry on
  expect_small_memory "$agent" "no display"
  kill "$agent"
  ;;
stopped-display)
  target="$WORK/m/orv.prom"
  start_xvfb 640x480x24 '#204080'
  start_agent m DISPLAY="$display"
  # A finding means the monitor is set up and has captured once.
  wait_for 25 grep -Eqs '^vaz_stuck_on_colour [1-9][0-9]*$' "$target" ||
    fail "no finding: $(cat "$target" 2>/dev/null) / $(cat "$WORK/m/err")"
  # Stopped, not killed: a server that went away is reported once, one that
  # does not answer at every cycle.
  kill -STOP "$xvfb"
  wait_for 20 grep -q 'Failed to capture image data from screen' "$WORK/m/err" || fail "no entry: $(cat "$WORK/m/err")"
  sleep 20  # the bound holds from 20 s after the first traced entry on
  failures=$(grep -c '"msg":"Failed to capture image data from screen","stacktrace":"' "$WORK/m/err")
  [ "$failures" -ge 2 ] || fail "the captures did not fail each cycle: $(cat "$WORK/m/err")"
  expect_small_memory "$agent" "display stopped after set-up ($failures traced entries)"
  kill "$agent"
  ;;
*) fail "usage: trace_memory.bash no-display|stopped-display" ;;
esac
