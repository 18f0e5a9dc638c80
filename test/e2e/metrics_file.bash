#!/usr/bin/env bash
# All three monitors on a player: two players, a live tunnel and an X screen
# showing Xvfb's varied root pattern give exactly these twelve lines, the
# display's last check 0 until its first cycle and that cycle's time after;
# the temporary files an earlier run left in the directory are removed at
# the start, with one line, and nothing else is.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
cp /bin/sleep "$WORK/cefclient"
"$WORK/cefclient" 600 &
"$WORK/cefclient" 600 &
sleep 600 &
echo "$!" >/home/orv-admin/tunnel.pid

# A display of the sandbox's own: private socket folder, no lock files. Its
# screen saver has the default timeout of every X server, 600 s, read as
# the agent connects.
# -retro gives the root window the classic weave, a screen that is not one
# colour (without it the root is plain black).
mkdir -p /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix
Xvfb -displayfd 3 -nolock -nolisten tcp -retro +xinerama -screen 0 640x480x24 \
  3>"$WORK/display" 2>"$WORK/xvfb.err" &
wait_for 10 test -s "$WORK/display" || fail "Xvfb gave no display: $(cat "$WORK/xvfb.err")"
DISPLAY=":$(cat "$WORK/display")"
export DISPLAY

cat >"$WORK/want" <<'EOF12'
# HELP vaz_cefclient_processes The number of cefclient processes running on this player
# TYPE vaz_cefclient_processes gauge
vaz_cefclient_processes 2
# HELP vaz_display_last_check_timestamp_seconds Unix time of the last cycle whose two captures were judged
# TYPE vaz_display_last_check_timestamp_seconds gauge
vaz_display_last_check_timestamp_seconds 0
# HELP vaz_screen_blank_after_seconds Seconds without input after which the X server blanks the screen or powers the monitor down: the shortest of the GetScreenSaver timeout and, while DPMS is enabled, the DPMS GetTimeouts; 0 when it never will
# TYPE vaz_screen_blank_after_seconds gauge
vaz_screen_blank_after_seconds 600
# HELP vaz_screen_blanked 1 while the viewers see no picture because of the X server (MIT-SCREEN-SAVER QueryInfo: the screen saver is on; DPMS Info: a power level other than On while DPMS is enabled; RandR: the output of the first screen has no CRTC or is disconnected), else 0
# TYPE vaz_screen_blanked gauge
vaz_screen_blanked 0
# HELP vaz_screen_unchanged_seconds Seconds the screen has shown the same picture
# TYPE vaz_screen_unchanged_seconds gauge
vaz_screen_unchanged_seconds 0
# HELP vaz_ssh_tunnel_status The status of the VAZ SSH tunnel
# TYPE vaz_ssh_tunnel_status gauge
vaz_ssh_tunnel_status 1
# HELP vaz_stuck_on_colour The number of times dmp is stuck on a colour
# TYPE vaz_stuck_on_colour gauge
vaz_stuck_on_colour 0
EOF12

# Temporary files of an earlier run, killed while it wrote, go at the start
# with one line; whatever else is there stays.
dir=${target%/*}
touch "$dir/orv.prom7" "$dir/orv.prom4294967295" "$dir/orv.prom07" "$dir/orv.prom7.bak" "$dir/node.prom"
mkdir "$dir/orv.prom8"

started=$(date +%s.%N)
start_agent --shared-net m DISPLAY="$DISPLAY" GIN_MODE=debug -- -poll_interval=200ms
wait_for 20 cmp -s "$WORK/want" "$target" ||
  fail "file: $(diff "$WORK/want" "$target" 2>&1); log: $(tail -n 5 "$WORK/m/err")"
expect_eq "node.prom orv.prom orv.prom07 orv.prom7.bak orv.prom8" "$(find "$dir" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | xargs)" "the textfile directory"
expect_eq 1 "$(grep -c ' agent\.cpp:[0-9]*: Removed 2 temporary metrics files left behind by an earlier run$' "$WORK/m/err")" \
  "lines about the leftovers"
expect_eq "$(cat "$WORK/want")" "$(curl -s http://127.0.0.1:8080/metrics)" "/metrics"
# The display monitor's first pair of captures (10 s, then 2 s apart) sets
# the last check to that cycle's time, and changes nothing else.
last_check() { gauge vaz_display_last_check_timestamp_seconds "$target"; }
wait_for 40 above vaz_display_last_check_timestamp_seconds "$target" 0 ||
  fail "no check: $(cat "$target"); log: $(tail -n 5 "$WORK/m/err")"
at=$(last_check)
awk -v t="$at" -v lo="$started" -v hi="$(date +%s.%N)" 'BEGIN { exit !(t >= lo + 12 && t <= hi) }' ||
  fail "last check $at is not the first cycle's time (agent started at $started)"
other() { grep -v '^vaz_display_last_check_timestamp_seconds ' "$1"; }
expect_eq "$(other "$WORK/want")" "$(other "$target")" "the other lines after the first cycle"
