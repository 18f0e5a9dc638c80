#!/usr/bin/env bash
# A picture of many colours that stands still: two Xvfb screens, each filled
# by a window whose stripes and second counter change every second. On the
# first the drawing program runs: the unchanged-picture gauge stays 0. On
# the second it is stopped (SIGSTOP) before the agent starts: from its
# second cycle the gauge rises by the 10 s cycle at every cycle while the
# one-colour count stays 0; resumed (SIGCONT), the gauge is 0 again.
# host: orv-7
# timeout: 150
source "$(dirname "$0")/lib.sh"

stripes=('#ff0000' '#00ff00' '#0000ff' '#ffff00' '#00ffff' '#ff00ff' '#804020')
start_xvfb 640x480x24
paint --changing "$display" 0 0 640 480 "${stripes[@]}"
start_agent moving DISPLAY="$display"
start_xvfb 640x480x24
paint --changing "$display" 0 0 640 480 "${stripes[@]}"
kill -STOP "$painter"
start_agent frozen DISPLAY="$display"
moving=$WORK/moving/orv.prom
frozen=$WORK/frozen/orv.prom

last_check() { gauge vaz_display_last_check_timestamp_seconds "$1"; }
# rose_by FROM TO: TO is FROM plus one 10 s cycle, give or take a second.
rose_by() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b - a >= 9 && b - a <= 11) }'; }

judged "$moving" || fail "moving: no judged cycle: $(cat "$WORK/moving/err")"
moving_since=$(last_check "$moving")
unchanged=()
for i in 1 2 3; do
  judged "$frozen" || fail "frozen: no judged cycle: $(cat "$WORK/frozen/err")"
  unchanged+=("$(gauge vaz_screen_unchanged_seconds "$frozen")")
  expect_eq 0 "$(gauge vaz_stuck_on_colour "$frozen")" "frozen picture of many colours, cycle $i: the one-colour count"
  expect_eq 0 "$(gauge vaz_screen_unchanged_seconds "$moving")" "moving picture, at the frozen one's cycle $i"
done
# 0 at the first cycle; at the second, the seconds since the first cycle's
# first capture (a cycle and the 2 s pause); then a cycle more each cycle.
expect_eq 0 "${unchanged[0]}" "frozen picture: the first cycle"
if ! rose_by 2 "${unchanged[1]}" || ! rose_by "${unchanged[1]}" "${unchanged[2]}"; then
  fail "frozen picture: the gauge went ${unchanged[*]}"
fi
# The moving picture was judged at two more cycles meanwhile (or soon).
later=$(awk -v t="$moving_since" 'BEGIN { printf "%.3f", t + 19 }')
wait_for 15 above vaz_display_last_check_timestamp_seconds "$moving" "$later" ||
  fail "moving: not judged twice more: $(cat "$moving")"
expect_eq 0 "$(gauge vaz_screen_unchanged_seconds "$moving")" "moving picture, at the end"

kill -CONT "$painter"
# A cycle whose captures straddle the resumption may still see the old picture.
resumed() { [ "$(gauge vaz_screen_unchanged_seconds "$frozen")" = 0 ]; }
wait_for 25 resumed || fail "the picture resumed: $(cat "$frozen")"
for name in moving frozen; do
  expect_eq 0 "$(entries "$WORK/$name/err" error)" "$name: errors"
done
