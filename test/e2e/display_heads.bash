#!/usr/bin/env bash
# Xorg with the dummy driver and two heads (XINERAMA over two screens), as a
# player with a second monitor: only the first head is judged, wherever it
# lies. First head one colour beside a striped second head: counted; a
# striped first head beside a one-colour second head: not; the first head
# right of the second (off the root's origin) in one colour: counted.
# host: orv-7
# timeout: 150
source "$(dirname "$0")/lib.sh"

# xorg DISPLAY WHERE: an Xorg of two 800x600 dummy heads, the second WHERE
# (RightOf, LeftOf) the first, XINERAMA on.
xorg() {
  local conf=$WORK/xorg$1.conf i
  {
    printf 'Section "ServerFlags"\n  Option "AutoAddDevices" "false"\n  Option "DontVTSwitch" "true"\n'
    printf '  Option "Xinerama" "on"\nEndSection\n'
    for i in 0 1; do
      printf 'Section "Device"\n  Identifier "D%s"\n  Driver "dummy"\n  VideoRam 16000\nEndSection\n' "$i"
      printf 'Section "Monitor"\n  Identifier "M%s"\n  HorizSync 5.0 - 1000.0\n  VertRefresh 5.0 - 200.0\n' "$i"
      printf '  Modeline "800x600" 40.00 800 840 968 1056 600 601 605 628 +hsync +vsync\nEndSection\n'
      printf 'Section "Screen"\n  Identifier "S%s"\n  Device "D%s"\n  Monitor "M%s"\n  DefaultDepth 24\n' "$i" "$i" "$i"
      printf '  SubSection "Display"\n    Depth 24\n    Modes "800x600"\n  EndSubSection\nEndSection\n'
    done
    printf 'Section "ServerLayout"\n  Identifier "L"\n  Screen 0 "S0"\n  Screen 1 "S1" %s "S0"\nEndSection\n' "$2"
  } >"$conf"
  /usr/lib/xorg/Xorg "$1" -config "$conf" -logfile "$WORK/xorg$1.log" -noreset -nolisten tcp -novtswitch -sharevts \
    -keeptty -nolock 2>"$WORK/xorg$1.err" &
}
private_x_sockets
xorg :6 RightOf
xorg :7 LeftOf
for d in :6 :7; do
  wait_for 30 xdpyinfo -display "$d" >/dev/null 2>&1 || fail "Xorg $d: $(tail -n 5 "$WORK/xorg$d.err")"
  xsetroot -display "$d" -solid '#204080'
done
stripes=('#ff0000' '#00ff00' '#0000ff')

# :6, first head at the root's origin: one colour beside stripes counts.
paint :6 800 0 800 600 "${stripes[@]}"
right=$painter
# :7, first head right of the second: the same counts.
paint :7 0 0 800 600 "${stripes[@]}"
start_agent origin DISPLAY=:6
start_agent off DISPLAY=:7
for name in origin off; do
  wait_for 30 above vaz_stuck_on_colour "$WORK/$name/orv.prom" 0 ||
    fail "$name: one colour beside stripes not counted: $(cat "$WORK/$name/orv.prom") / $(cat "$WORK/$name/err")"
done

# :6 again: stripes on the first head beside one colour is no finding.
paint :6 0 0 800 600 "${stripes[@]}"
kill "$right"
judged "$WORK/origin/orv.prom" || fail "no judged cycle: $(cat "$WORK/origin/err")"
count=$(gauge vaz_stuck_on_colour "$WORK/origin/orv.prom")
judged "$WORK/origin/orv.prom" || fail "no judged cycle: $(cat "$WORK/origin/err")"
expect_eq "$count" "$(gauge vaz_stuck_on_colour "$WORK/origin/orv.prom")" "stripes on the first head: the count"
for name in origin off; do
  expect_eq 0 "$(entries "$WORK/$name/err" error "Failed to capture")" "$name: failed captures"
done
