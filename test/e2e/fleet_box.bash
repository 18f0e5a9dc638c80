#!/usr/bin/env bash
# One player of the fleet (fleet.bash), run in its sandbox: host name
# orv-N (box 2: kiosk-2), its own /home/orv-admin with a live tunnel, N % 3
# + 1 player processes, a private textfile directory, and an X server on :5
# with a cookie of its own whose whole screen a window fills with a picture
# that changes every second, but on the boxes whose screen goes one colour
# (3, 11, 12), box 4, whose pattern stands still by design, and box 13. Box
# 11's agent starts 5 s before its X server; box 12's X server is killed and
# started again with a new cookie once the agent watches it, box 13's killed
# for good; box 14's picture freezes (its drawing program is stopped) once
# the agent watches it. Box 6 plays a playlist with a plain slide: from the
# moment the file LOGS/playlist appears, 15 s of one colour every 90 s,
# the time each is over noted in LOGS/box6.slides. Each box's session
# turns the X server's screen saver off, as a player's must, but box 15's,
# which shows one colour and whose saver is on before its agent starts. Its
# logs go to LOGS/boxN.*.
#   fleet_box.bash N LOGS
source "$(dirname "$0")/lib.sh"

N=$1
log=$2/box$N
cp /bin/sleep "$WORK/cefclient" && cp /bin/sleep "$WORK/tunnel"
for _ in $(seq $((N % 3 + 1))); do "$WORK/cefclient" 600 & done
"$WORK/tunnel" 600 &
echo "$!" >/home/orv-admin/tunnel.pid
prometheus-node-exporter --web.listen-address=:9100 --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory=/opt/node_exporter/textfile_collector 2>"$log.node" &
node=$!
auth=$WORK/auth
export XAUTHORITY=$auth
agent() { start_agent --shared-net --stderr="$log.agent" box DISPLAY=:5 XAUTHORITY="$auth" -- -poll_interval=1s; }
checked() {
  curl -sf --max-time 2 http://127.0.0.1:8080/metrics | grep -Eq '^vaz_display_last_check_timestamp_seconds [1-9]'
}
# xserver ARG...: start_xvfb_with_cookie ARG..., then the screen saver off.
xserver() { start_xvfb_with_cookie "$@" && xset -display "$1" s off; }
uniform=(-solid '#204080')
pattern=(-mod 7 5)
moving() { paint --changing :5 0 0 640 480 '#ff0000' '#00ff00' '#0000ff' '#804020'; }
# The sleeps are the playlist's own timing, what the box is there to show.
playlist() {
  wait_for 300 test -e "$2/playlist" || fail "box $N: no signal to start the playlist"
  while :; do
    sleep 5
    paint :5 0 0 640 480 '#ffffff'
    sleep 15
    kill "$painter"
    wait "$painter" || true
    date +%s >>"$log.slides"
    sleep 70
  done
}
case "$N" in
  3) xserver :5 "$auth" "${uniform[@]}" && agent ;;
  11)
    agent
    sleep 5  # the X server comes 5 s after the agent: the case under test
    xserver :5 "$auth" "${uniform[@]}"
    ;;
  12 | 13)
    xserver :5 "$auth" "${pattern[@]}" && agent
    wait_for 30 checked || fail "box $N: the screen is not watched: $(cat "$log.agent")"
    kill -KILL "$xvfb"
    wait "$xvfb" || true
    if [ "$N" = 12 ]; then xserver :5 "$auth" "${uniform[@]}"; fi
    ;;
  4) xserver :5 "$auth" "${pattern[@]}" && agent ;;
  14)
    xserver :5 "$auth" "${pattern[@]}" && moving && agent
    wait_for 30 checked || fail "box $N: the screen is not watched: $(cat "$log.agent")"
    kill -STOP "$painter"
    ;;
  6)
    xserver :5 "$auth" "${pattern[@]}" && moving && agent
    playlist "$@" &
    ;;
  15)
    start_xvfb_with_cookie :5 "$auth" "${uniform[@]}"
    xset -display :5 s activate
    agent
    ;;
  *) xserver :5 "$auth" "${pattern[@]}" && moving && agent ;;
esac
# The box lives as long as its node_exporter, whatever becomes of the agent.
wait "$node"
