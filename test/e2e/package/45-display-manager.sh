#!/usr/bin/env bash
# pending: the display monitor waits for its X server and reconnects (reading the authority file afresh)
# The guide's lasting set-up, the agent as the session's user with its
# authority file: a restart of the display manager, which writes a new
# cookie and listens seconds later, leaves the screen watched.
# shellcheck source=test/e2e/package/inside.sh
source "$(dirname "$0")/inside.sh"

mkdir -p "$dropins"
cp "$examples/systemd/display-user.conf" "$dropins/"
# The cookie copy goes: the environment file's XAUTHORITY would win over
# the drop-in's.
sed -i '/^XAUTHORITY=/d' /etc/default/orv-monitoring-agent
chgrp player /opt/node_exporter/textfile_collector
setfacl -m u:player:x /home/orv-admin
systemctl daemon-reload
systemctl restart "$unit"
checked='vaz_display_last_check_timestamp_seconds [1-9][0-9.e+]*'
wait_for 40 serves 'vaz_stuck_on_colour [1-9][0-9]*' "$checked" || fail "/metrics: $scraped / journal: $(journal)"
count=$(gauge vaz_stuck_on_colour)

restarted=$(date +%s)
systemctl restart kiosk-display.service
watched_again() {
  serves "$checked" && [ "$(gauge vaz_display_last_check_timestamp_seconds | awk '{printf "%d", $1}')" -gt "$restarted" ] &&
    [ "$(gauge vaz_stuck_on_colour)" -gt "$count" ]
}
wait_for 40 watched_again || fail "the screen is not watched after the display manager's restart: $scraped / $(journal)"
