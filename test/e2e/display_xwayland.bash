#!/usr/bin/env bash
# Xwayland under weston's headless backend, as on newer players. The
# rootless one weston starts for its X clients leaves its root blank, so a
# capture is all zero whatever its windows show: the agent does not judge
# it (its count and last-check gauge stay 0 while a striped window shows)
# and says once why and what would help. A rootful Xwayland started beside
# it is watched as any X server: its one colour counts.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"

private_tmp
private_x_sockets
export XDG_RUNTIME_DIR=$WORK/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
# weston 10 starts its Xwayland without -auth, and such a server lets no
# client in: a wrapper gives it one.
xauth -q -f "$WORK/auth" add :0 . "$(mcookie)" 2>/dev/null
xauth -q -f "$WORK/auth" add :1 . "$(mcookie)"
export XAUTHORITY=$WORK/auth
printf '#!/bin/sh\nexec /usr/bin/Xwayland "$@" -auth %s\n' "$WORK/auth" >"$WORK/xwayland"
chmod +x "$WORK/xwayland"
printf '[xwayland]\npath=%s\n' "$WORK/xwayland" >"$WORK/weston.ini"
weston --backend=headless-backend.so --use-pixman --xwayland --config="$WORK/weston.ini" --socket=wl-orv \
  --width=800 --height=600 >"$WORK/weston.log" 2>&1 &
wait_for 20 test -S /tmp/.X11-unix/X0 || fail "weston: $(cat "$WORK/weston.log")"
WAYLAND_DISPLAY=wl-orv Xwayland :1 -auth "$WORK/auth" -nolisten tcp 2>"$WORK/rootful.err" &
wait_for 20 xdpyinfo -display :1 >/dev/null 2>&1 || fail "rootful Xwayland: $(cat "$WORK/rootful.err")"

# The first client starts weston's rootless Xwayland on :0.
paint :0 0 0 800 600 '#ff0000' '#00ff00' '#0000ff'
xsetroot -display :1 -solid '#0000ff'

start_agent rootless DISPLAY=:0 XAUTHORITY="$XAUTHORITY"
start_agent rootful DISPLAY=:1 XAUTHORITY="$XAUTHORITY"
wait_for 30 above vaz_stuck_on_colour "$WORK/rootful/orv.prom" 0 ||
  fail "rootful Xwayland: no finding: $(cat "$WORK/rootful/orv.prom") / $(cat "$WORK/rootful/err")"
judged "$WORK/rootful/orv.prom"
for gauge in vaz_stuck_on_colour vaz_display_last_check_timestamp_seconds; do
  expect_eq 0 "$(gauge "$gauge" "$WORK/rootless/orv.prom")" "rootless Xwayland: $gauge"
done
expect_eq 1 "$(entries "$WORK/rootless/err" error 'Cannot watch display :0: the X server is a rootless Xwayland')" \
  "rootless Xwayland: the line that says why"
grep -q 'Xwayland started on its own without -rootless' "$WORK/rootless/err" || fail "no advice: $(cat "$WORK/rootless/err")"
# (A first attempt that times out on a loaded machine may add a failure
# and the return; what matters is that it is watched.)
expect_eq 0 "$(entries "$WORK/rootful/err" error 'Cannot watch')" "rootful Xwayland: lines saying it cannot be watched"
