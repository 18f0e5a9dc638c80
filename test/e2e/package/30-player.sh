#!/usr/bin/env bash
# A player: a display manager, the player and the SSH tunnel as units of
# their own. As installed, the agent's own user has no cookie and the X
# server refuses it, in its own words in the journal. Set up as the guide
# says, its lines as written (the agent as the display's user, reading the
# authority file the display manager writes; the tunnel's pid file open to
# the group orv-monitoring-agent), its exposure stays at most 1.6, all
# three gauges are live, over HTTP and in the metrics file, and the journal
# holds no failure.
source "$(dirname "$0")/inside.sh"
files=$(dirname "$0")/files

useradd -m player
useradd -m orv-admin
install -m 0755 /bin/sleep /usr/local/bin/cefclient
install -m 0755 "$files/display-manager" "$files/ssh-tunnel" /usr/local/bin/
install -m 0644 "$files"/*.service /etc/systemd/system/
systemctl daemon-reload
systemctl enable --now -q kiosk-display.service player.service ssh-tunnel.service
expect_eq kiosk-display.service "$(basename "$(readlink /etc/systemd/system/display-manager.service)")" "display-manager.service"

x_up() { XAUTHORITY=/home/player/.Xauthority xset -display :0 q >/dev/null 2>&1; }
wait_for 20 x_up || fail "no X server: $(systemctl status kiosk-display.service)"
wait_for 25 logged -F 'Authorization required, but no authorization protocol specified' ||
  fail "no refusal by the X server in the journal: $(journal)"
logged -F 'Could not get authority info: open /nonexistent/.Xauthority: no such file or directory' ||
  fail "no word of the missing authority file: $(journal)"

# The guide's set-up, its lines as written. The player's user and its
# DISPLAY and XAUTHORITY (none: its user's ~/.Xauthority) are the example
# drop-in's, so nothing in it is to change; the guide's check shows the
# gauges at once.
out=$(run_guide "Point it at the display")
expect_eq "player DISPLAY=:0" "$(head -n 2 <<<"$out" | xargs)" "the player's user, DISPLAY and XAUTHORITY: $out"
expect_eq "vaz_cefclient_processes vaz_display_last_check_timestamp_seconds vaz_screen_blank_after_seconds vaz_screen_blanked vaz_screen_unchanged_seconds vaz_ssh_tunnel_status vaz_stuck_on_colour" \
  "$(sed -n 's/^\(vaz_[a-z_]*\) .*/\1/p' <<<"$out" | xargs)" "the gauges of the guide's check: $out"
expect_eq "player orv-monitoring-agent" "$(stat -c '%U %G' "/proc/$(main_pid)")" "the agent's user and group"
systemd-analyze security --threshold=16 "$unit" >/tmp/security 2>&1 ||
  fail "exposure above 1.6 with the display's drop-in: $(tail -n 1 /tmp/security)"
tail -n 1 /tmp/security >&2

# The first screen cycle ends some 12 s after the start.
wait_for 40 serves 'vaz_cefclient_processes 1' 'vaz_ssh_tunnel_status 1' 'vaz_stuck_on_colour [1-9][0-9]*' ||
  fail "/metrics: $(cat "$scrape") / journal: $(journal)"
file_shows() {
  grep -qx 'vaz_cefclient_processes 1' "$textfile" && grep -qx 'vaz_ssh_tunnel_status 1' "$textfile" &&
    grep -Eqx 'vaz_stuck_on_colour [1-9][0-9]*' "$textfile"
}
wait_for 10 file_shows || fail "metrics file: $(cat "$textfile")"
expect_eq "player 644" "$(stat -c '%U %a' "$textfile")" "metrics file"
! logged -Ei 'Failed|authori|cookie' || fail "the agent logs failures: $(journal)"
