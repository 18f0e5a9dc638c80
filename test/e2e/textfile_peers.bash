#!/usr/bin/env bash
# A file written for the agent's gauges is exactly the expected text,
# passes promtool, and node_exporter's textfile collector serves it.
# host: orv-7
source "$(dirname "$0")/lib.sh"

dir="$WORK/textfile"
mkdir "$dir"
"$TEXTFILE_WRITER" "$dir/orv.prom" 2 1 0 1765894420.125 1800 1 600
expected='# HELP vaz_cefclient_processes The number of cefclient processes running on this player
# TYPE vaz_cefclient_processes gauge
vaz_cefclient_processes 2
# HELP vaz_display_last_check_timestamp_seconds Unix time of the last cycle whose two captures were judged
# TYPE vaz_display_last_check_timestamp_seconds gauge
vaz_display_last_check_timestamp_seconds 1.765894420125e+09
# HELP vaz_screen_blank_after_seconds Seconds without input after which the X server blanks the screen or powers the monitor down: the shortest of the GetScreenSaver timeout and, while DPMS is enabled, the DPMS GetTimeouts; 0 when it never will
# TYPE vaz_screen_blank_after_seconds gauge
vaz_screen_blank_after_seconds 600
# HELP vaz_screen_blanked 1 while the viewers see no picture because of the X server (MIT-SCREEN-SAVER QueryInfo: the screen saver is on; DPMS Info: a power level other than On while DPMS is enabled; RandR: the output of the first screen has no CRTC or is disconnected), else 0
# TYPE vaz_screen_blanked gauge
vaz_screen_blanked 1
# HELP vaz_screen_unchanged_seconds Seconds the screen has shown the same picture
# TYPE vaz_screen_unchanged_seconds gauge
vaz_screen_unchanged_seconds 1800
# HELP vaz_ssh_tunnel_status The status of the VAZ SSH tunnel
# TYPE vaz_ssh_tunnel_status gauge
vaz_ssh_tunnel_status 1
# HELP vaz_stuck_on_colour The number of times dmp is stuck on a colour
# TYPE vaz_stuck_on_colour gauge
vaz_stuck_on_colour 0'
expect_eq "$expected" "$(cat "$dir/orv.prom")" "file content"
[ "$(tail -c 1 "$dir/orv.prom" | od -An -c | tr -d ' ')" = '\n' ] || fail "file does not end in a line feed"
promtool check metrics <"$dir/orv.prom" || fail "promtool rejects the file"

prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$dir" 2>"$WORK/ne.log" &
ne=$!
wait_for 20 curl -sf -o "$WORK/scrape" http://127.0.0.1:9100/metrics || fail "node_exporter: $(cat "$WORK/ne.log")"
for line in 'vaz_cefclient_processes 2' 'vaz_display_last_check_timestamp_seconds 1.765894420125e+09' \
  'vaz_screen_blank_after_seconds 600' 'vaz_screen_blanked 1' 'vaz_screen_unchanged_seconds 1800' \
  'vaz_ssh_tunnel_status 1' 'vaz_stuck_on_colour 0' \
  'node_textfile_scrape_error 0'; do
  grep -qx "$line" "$WORK/scrape" || fail "node_exporter does not serve [$line]"
done
kill "$ne"
