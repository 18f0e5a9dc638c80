#!/usr/bin/env bash
# What the viewers see, told apart from the picture, by one agent on each
# kind of X server, the two walked through their states side by side. On
# Xvfb, another live server than the player's (the info line names the one
# watched): the screen saver comes on (xset s activate) and goes off again
# (xset s reset), then expires (xset s 5); vaz_screen_blanked follows, one
# line each way, while the one-colour count goes on as before;
# vaz_screen_blank_after_seconds is 600 by default, 5 after xset s 5 and 0
# after xset s off. On Xorg with the dummy driver the only output is
# switched off (xrandr --output DUMMY0 --off) and on, then its screen saver
# draws instead of blanking (xset s noblank).
# host: orv-7
# timeout: 200
source "$(dirname "$0")/lib.sh"

private_x_sockets
/usr/lib/xorg/Xorg :6 -config "$E2E_DIR/xorg-dummy.conf" -depth 24 -logfile "$WORK/xorg.log" -noreset -nolisten tcp \
  -novtswitch -sharevts -keeptty -nolock 2>"$WORK/xorg.err" &
wait_for 30 xdpyinfo -display :6 >/dev/null 2>&1 || fail "Xorg: $(tail -n 5 "$WORK/xorg.err")"
xsetroot -display :6 -solid '#204080'
start_xvfb 640x480x24 '#204080'
player=$display
start_xvfb 800x600x24 '#204080'
other=$display
start_agent xvfb DISPLAY="$other"
start_agent xorg DISPLAY=:6
xv=$WORK/xvfb/orv.prom
xo=$WORK/xorg/orv.prom

# is FILE NAME VALUE: the gauge NAME in FILE is VALUE.
is() { [ "$(gauge "$2" "$1")" = "$3" ]; }
# becomes FILE NAME VALUE: waits two cycles at most for it.
becomes() { wait_for 25 is "$@" || fail "$2 in $1 is not $3: $(grep '^vaz_' "$1") / $(cat "$(dirname "$1")/err")"; }
# lines AGENT LEVEL [MESSAGE]: how many lines of the agent's display monitor
# at LEVEL begin with MESSAGE (a regular expression).
lines() { entries "$WORK/$1/err" "$2" "${3:-}"; }
on_xvfb() { xset -display "$other" "$@" || fail "xset $*"; }
on_xorg() { xset -display :6 "$@" || fail "xset $* on Xorg"; }

for agent in xvfb xorg; do
  judged "$WORK/$agent/orv.prom" || fail "$agent: no judged cycle: $(cat "$WORK/$agent/err")"
done
release='release [0-9]*'
expect_eq 1 "$(lines xvfb info "Watching display $other: The X.Org Foundation $release; first screen 800x600+0+0, depth 24\"")" \
  "the line naming the display watched, not the player's $player: $(cat "$WORK/xvfb/err")"
expect_eq 1 "$(lines xorg info "Watching display :6: The X.Org Foundation $release; first screen 1920x1080+0+0, depth 24\"")" \
  "the line naming Xorg's display: $(cat "$WORK/xorg/err")"
for agent in xvfb xorg; do
  f=$WORK/$agent/orv.prom
  expect_eq 0 "$(gauge vaz_screen_blanked "$f")" "$agent: blanked at the start"
  expect_eq 600 "$(gauge vaz_screen_blank_after_seconds "$f")" "$agent: the default timeout"
  expect_eq 1 "$(lines "$agent" warn "The screen of display [^ ]* will go dark after 600 s without input (the screen saver)")" \
    "$agent: the warning of the default timeout"
done

# The saver on Xvfb, the output on Xorg.
stuck=$(gauge vaz_stuck_on_colour "$xv")
on_xvfb s activate
xrandr -display :6 --output DUMMY0 --off || fail "xrandr --off"
becomes "$xv" vaz_screen_blanked 1
becomes "$xo" vaz_screen_blanked 1
judged "$xv" || fail "no cycle judged while blanked"
above vaz_stuck_on_colour "$xv" "$stuck" || fail "not counted while blanked: $stuck, then $(cat "$xv")"
expect_eq 1 "$(lines xvfb error "The screen of display $other is dark: the screen saver is on (blanking)")" "the dark line"
expect_eq 1 "$(lines xorg error 'The screen of display :6 is dark: output DUMMY0 is off')" "Xorg's dark line"
on_xvfb s reset
xrandr -display :6 --output DUMMY0 --auto || fail "xrandr --auto"
becomes "$xv" vaz_screen_blanked 0
becomes "$xo" vaz_screen_blanked 0

# A saver that expires on Xvfb, one that draws on Xorg.
on_xvfb s 5
on_xorg s noblank
on_xorg s activate
becomes "$xv" vaz_screen_blank_after_seconds 5
expect_eq 1 "$(lines xvfb warn "The screen of display $other will go dark after 5 s without input (the screen saver)")" \
  "the warning of the new timeout"
becomes "$xv" vaz_screen_blanked 1
becomes "$xo" vaz_screen_blanked 1
expect_eq 1 "$(lines xorg error 'The screen of display :6 is dark: the screen saver is on (drawing its own pattern)')" \
  "the drawing saver's line"
on_xvfb s off
on_xvfb s reset
on_xorg s reset
becomes "$xv" vaz_screen_blank_after_seconds 0
becomes "$xv" vaz_screen_blanked 0
becomes "$xo" vaz_screen_blanked 0

# One line each way, and nothing else amiss.
for agent in xvfb xorg; do
  expect_eq 2 "$(lines "$agent" error 'The screen of display [^ ]* is dark')" "$agent: dark lines: $(cat "$WORK/$agent/err")"
  expect_eq 2 "$(lines "$agent" info 'The screen of display [^ ]* is lit again')" "$agent: lit lines"
  expect_eq 2 "$(lines "$agent" error)" "$agent: error lines"
done
