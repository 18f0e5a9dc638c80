#!/usr/bin/env bash
# An upgrade to a higher version with the guide's command (both packages
# on one line): both are upgraded, the operator's conffile and drop-ins
# stay as they were, the service stays enabled and is restarted.
source "$(dirname "$0")/inside.sh"

conf=$(md5sum /etc/default/orv-monitoring-agent "$dropins"/*)
old=$(main_pid)
install_packages /mnt/upgrade
version=$(dpkg-deb -f /mnt/upgrade/orv-monitoring-agent_*_"$arch".deb Version)
for p in orv-monitoring-agent orv-monitoring-agent-dbgsym; do
  expect_eq "install ok installed $version" "$(dpkg-query -W -f='${Status} ${Version}' $p)" "$p after the upgrade"
done
expect_eq "$conf" "$(md5sum /etc/default/orv-monitoring-agent "$dropins"/*)" "the operator's files after the upgrade"
expect_eq enabled "$(systemctl is-enabled "$unit")" "the service after the upgrade"
wait_for 15 active "$old" || fail "not restarted by the upgrade: $(systemctl status "$unit")"
for f in "$dropins"/*.conf; do
  systemctl show -p DropInPaths --value "$unit" | grep -q "$f" || fail "$f is not in force"
done
wait_for 15 serves 'vaz_cefclient_processes 1' 'vaz_ssh_tunnel_status 1' || fail "/metrics after the upgrade: $(cat "$scrape")"
