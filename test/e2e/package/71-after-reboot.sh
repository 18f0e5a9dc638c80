#!/usr/bin/env bash
# After a reboot the enabled agent runs again, its player and tunnel
# gauges live.
# shellcheck source=test/e2e/package/inside.sh
source "$(dirname "$0")/inside.sh"

wait_for 15 active || fail "not running after the reboot: $(systemctl status "$unit")"
wait_for 15 serves 'vaz_cefclient_processes 1' 'vaz_ssh_tunnel_status 1' || fail "/metrics after the reboot: $scraped"
failed=$(systemctl list-units --failed --plain --no-legend | awk '{print $1}' | xargs)
expect_eq "" "$failed" "failed units after the reboot"
