#!/usr/bin/env bash
# A player: a display manager, the player and the SSH tunnel as units of
# their own, and the agent given the display's cookie and the tunnel's pid
# file as the guide says. All three gauges, live, over HTTP and in the
# metrics file.
source "$(dirname "$0")/inside.sh"
files=$(dirname "$0")/files

useradd -m player
useradd -m orv-admin
install -m 0755 /bin/sleep /usr/local/bin/cefclient
install -m 0755 "$files/display-manager" "$files/ssh-tunnel" /usr/local/bin/
install -m 0644 "$files"/*.service /etc/systemd/system/
# The tunnel's pid file, readable by the service user (the guide).
setfacl -m u:orv-monitoring-agent:x /home/orv-admin
setfacl -d -m u:orv-monitoring-agent:r /home/orv-admin
systemctl daemon-reload
systemctl enable --now -q kiosk-display.service player.service ssh-tunnel.service
expect_eq kiosk-display.service "$(basename "$(readlink /etc/systemd/system/display-manager.service)")" "display-manager.service"

x_up() { XAUTHORITY=/home/player/.Xauthority xset -display :0 q >/dev/null 2>&1; }
wait_for 20 x_up || fail "no X server: $(systemctl status kiosk-display.service)"
# The display's cookie, readable by the service user (the guide).
xauth -f /home/player/.Xauthority extract /etc/orv-monitoring-agent.xauth :0
chgrp orv-monitoring-agent /etc/orv-monitoring-agent.xauth && chmod 0640 /etc/orv-monitoring-agent.xauth
echo XAUTHORITY=/etc/orv-monitoring-agent.xauth >>/etc/default/orv-monitoring-agent
systemctl restart "$unit"

# The first screen cycle ends some 12 s after the start.
wait_for 40 serves 'vaz_cefclient_processes 1' 'vaz_ssh_tunnel_status 1' 'vaz_stuck_on_colour [1-9][0-9]*' ||
  fail "/metrics: $(cat "$scrape") / journal: $(journal)"
file_shows() {
  grep -qx 'vaz_cefclient_processes 1' "$textfile" && grep -qx 'vaz_ssh_tunnel_status 1' "$textfile" &&
    grep -Eqx 'vaz_stuck_on_colour [1-9][0-9]*' "$textfile"
}
wait_for 10 file_shows || fail "metrics file: $(cat "$textfile")"
expect_eq "orv-monitoring-agent 644" "$(stat -c '%U %a' "$textfile")" "metrics file"
! logged -F 'Failed' || fail "the agent logs failures: $(journal)"
