#!/usr/bin/env bash
# The screen changes its size under the running agent (a TV switched off
# and on, another monitor): Xorg with the dummy driver, shrunk with xrandr
# from 1920x1080 to 800x600, then grown to 1024x768. The agent captures
# the new size from the next cycle on and keeps counting the uniform
# screen; at most the cycle under way fails, and no outage is reported.
# host: orv-7
# timeout: 150
source "$(dirname "$0")/lib.sh"

target="$WORK/m/orv.prom"
private_x_sockets
/usr/lib/xorg/Xorg :6 -config "$E2E_DIR/xorg-dummy.conf" -depth 24 -logfile "$WORK/xorg.log" -noreset -nolisten tcp \
  -novtswitch -sharevts -keeptty -nolock 2>"$WORK/xorg.err" &
wait_for 30 xdpyinfo -display :6 >/dev/null 2>&1 || fail "Xorg: $(tail -n 5 "$WORK/xorg.err")"
size() { xdpyinfo -display :6 | sed -n 's/^ *dimensions: *\([0-9x]*\) pixels.*/\1/p'; }
xsetroot -display :6 -solid '#204080'

start_agent m DISPLAY=:6
# The agent's segments, as "id size": one, made again for each new size.
segments() { awk -v pid="$agent" 'NR > 1 && $5 == pid { print $2, $4 }' /proc/sysvipc/shm; }
wait_for 25 above vaz_stuck_on_colour "$target" 0 || fail "no finding: $(cat "$target") / $(cat "$WORK/m/err")"
last=$(segments)
for mode in 800x600 1024x768; do
  xrandr -display :6 -s "$mode" || fail "xrandr -s $mode"
  expect_eq "$mode" "$(size)" "the root's size"
  xsetroot -display :6 -solid '#204080'
  # Two more findings: at least one whole cycle at the new size.
  count=$(gauge vaz_stuck_on_colour "$target")
  wait_for 35 above vaz_stuck_on_colour "$target" $((count + 1)) ||
    fail "$mode: not counted at the new size: $(cat "$target") / $(cat "$WORK/m/err")"
  read -r id size rest < <(segments)
  [[ -z $rest && $(segments | wc -l) -eq 1 && $id != "${last%% *}" && $size -ge $((${mode%x*} * ${mode#*x} * 4)) ]] ||
    fail "$mode: not one segment made for the new size: $(segments) (before: $last)"
  last="$id $size"
done
failures=$(entries "$WORK/m/err" error)
[ "$failures" -le 2 ] || fail "more than the cycle under way failed at each change: $(cat "$WORK/m/err")"
expect_eq 0 "$(entries "$WORK/m/err" info 'Watching display :6 again')" "lines about a return"
