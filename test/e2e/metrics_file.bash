#!/usr/bin/env bash
# The body of metrics_file_test.sh, run in its sandbox.
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
cp /bin/sleep "$WORK/cefclient"
"$WORK/cefclient" 600 &
"$WORK/cefclient" 600 &
sleep 600 &
echo "$!" >/home/orv-admin/tunnel.pid

# A display of the sandbox's own: private socket folder, no lock files.
# -retro gives the root window the classic weave, a screen that is not one
# colour (without it the root is plain black).
mkdir -p /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix
Xvfb -displayfd 3 -nolock -nolisten tcp -retro +xinerama -screen 0 640x480x24 \
  3>"$WORK/display" 2>"$WORK/xvfb.err" &
wait_for 10 test -s "$WORK/display" || fail "Xvfb gave no display: $(cat "$WORK/xvfb.err")"
DISPLAY=":$(cat "$WORK/display")"
export DISPLAY

cat >"$WORK/want" <<'EOF9'
# HELP vaz_cefclient_processes The number of cefclient processes running on this player
# TYPE vaz_cefclient_processes gauge
vaz_cefclient_processes 2
# HELP vaz_ssh_tunnel_status The status of the VAZ SSH tunnel
# TYPE vaz_ssh_tunnel_status gauge
vaz_ssh_tunnel_status 1
# HELP vaz_stuck_on_colour The number of times dmp is stuck on a colour
# TYPE vaz_stuck_on_colour gauge
vaz_stuck_on_colour 0
EOF9

"$AGENT" -poll_interval=200ms 2>"$WORK/err" &
start=$SECONDS
wait_for 20 cmp -s "$WORK/want" "$target" ||
  fail "file: $(diff "$WORK/want" "$target" 2>&1); log: $(tail -n 5 "$WORK/err")"
expect_eq "$(cat "$WORK/want")" "$(curl -s http://127.0.0.1:8080/metrics)" "/metrics"
# Still so once the display monitor has made its first pair of captures
# (10 s, then 2 s apart).
while [ $((SECONDS - start)) -le 13 ]; do
  cmp -s "$WORK/want" "$target" || fail "file changed: $(diff "$WORK/want" "$target" 2>&1)"
  sleep 0.5
done
