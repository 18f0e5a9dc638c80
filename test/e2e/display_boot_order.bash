#!/usr/bin/env bash
# The agent starts before its X server, as it may at every boot: it says
# once that it cannot connect, connects at the first tick after the server
# is up (reading the cookie the server was started with), says so once, and
# counts a uniform screen within 25 s of the server's start; also when it is
# the server's only client, which the server resets when it leaves.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"

target="$WORK/m/orv.prom"
auth="$WORK/auth"
private_x_sockets
start_agent m DISPLAY=:5 XAUTHORITY="$auth"
wait_for 10 grep -q 'Failed to connect to X11' "$WORK/m/err" || fail "no failure line: $(cat "$WORK/m/err")"
sleep 5  # the X server comes 5 s after the agent: the case under test
# As a display manager starts it: a new cookie, a black root, and a reset
# whenever its last client leaves (no -noreset). The agent is its only
# client, as at boot before the player has connected.
xauth -q -f "$auth" add :5 . "$(mcookie)"
Xvfb :5 -auth "$auth" -br -nolock -nolisten tcp -screen 0 640x480x24 2>"$WORK/xvfb.err" &
wait_for 25 above vaz_stuck_on_colour "$target" 0 ||
  fail "no finding within 25 s of the display: $(cat "$target") / $(cat "$WORK/m/err")"
above vaz_display_last_check_timestamp_seconds "$target" 0 || fail "no last check: $(cat "$target")"
expect_eq 1 "$(entries "$WORK/m/err" error)" "failure lines"
expect_eq 1 "$(entries "$WORK/m/err" error 'Failed to connect to X11')" "lines about the connection"
expect_eq 1 "$(entries "$WORK/m/err" info 'Watching display :5 again')" "lines about the return"
