#!/usr/bin/env bash
# The guide's lasting set-up, the agent as the session's user with its
# authority file: a restart of the display manager, which writes a new
# cookie and listens seconds later, leaves the screen watched (the
# last-check gauge moves on, the count goes on rising) and the journal says
# so.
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
wait_for 40 serves 'vaz_stuck_on_colour [1-9][0-9]*' 'vaz_display_last_check_timestamp_seconds [1-9].*' ||
  fail "/metrics: $(cat "$scrape") / journal: $(journal)"
count=$(gauge vaz_stuck_on_colour "$scrape")

restarted=$(date +%s)
systemctl restart kiosk-display.service
watched_again() {
  serves && above vaz_display_last_check_timestamp_seconds "$scrape" "$restarted" &&
    above vaz_stuck_on_colour "$scrape" "$count"
}
wait_for 40 watched_again ||
  fail "the screen is not watched after the display manager's restart: $(cat "$scrape") / $(journal)"
logged -F '"msg":"Watching display :0 again"' || fail "no line for the display's return: $(journal)"
