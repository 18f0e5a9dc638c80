#!/usr/bin/env bash
# Xvfb at depths 8, 16, 24 and 30, as players with older or deeper
# displays: each pixel is read at its real size and only its colour bits
# are compared. One colour (blue) counts at every depth; black beside dark
# red does not, also at depth 30, where red's top bits lie in the byte that
# 24-bit pixels leave empty.
# host: orv-7
# timeout: 150
source "$(dirname "$0")/lib.sh"

depths=(8 16 24 30)
declare -A display_of
for depth in "${depths[@]}"; do
  start_xvfb "640x480x$depth" '#0000ff'
  display_of[$depth]=$display
  start_agent "d$depth" DISPLAY="$display"
done
for depth in "${depths[@]}"; do
  wait_for 30 above vaz_stuck_on_colour "$WORK/d$depth/orv.prom" 0 ||
    fail "depth $depth: one colour not counted: $(cat "$WORK/d$depth/orv.prom") / $(cat "$WORK/d$depth/err")"
done

# Black beside dark red (#400000: at depth 30 red is 0x100 of 10 bits,
# 0x10000000 as a pixel).
for depth in "${depths[@]}"; do
  xsetroot -display "${display_of[$depth]}" -solid '#000000'
  paint "${display_of[$depth]}" 320 0 320 480 '#400000'
done
# no_finding DEPTH: after a cycle that may have begun before the repaint,
# one more cycle leaves the count as it was.
no_finding() {
  local file=$WORK/d$1/orv.prom count
  judged "$file" || fail "depth $1: no judged cycle: $(cat "$WORK/d$1/err")"
  count=$(gauge vaz_stuck_on_colour "$file")
  judged "$file" || fail "depth $1: no judged cycle: $(cat "$WORK/d$1/err")"
  expect_eq "$count" "$(gauge vaz_stuck_on_colour "$file")" "depth $1, black beside dark red: the count"
  expect_eq 0 "$(entries "$WORK/d$1/err" error "Failed to capture")" "depth $1: failed captures"
}
checks=()
for depth in "${depths[@]}"; do
  no_finding "$depth" &
  checks+=($!)
done
for check in "${checks[@]}"; do wait "$check" || exit 1; done
