#!/usr/bin/env bash
# After a reboot, where the agent may start before the display manager's
# server listens, the enabled agent runs again with all its gauges live,
# the screen watched; no unit failed.
source "$(dirname "$0")/inside.sh"

wait_for 15 active || fail "not running after the reboot: $(systemctl status "$unit")"
# The gauges are this boot's agent's own.
wait_for 40 serves 'vaz_cefclient_processes 1' 'vaz_ssh_tunnel_status 1' 'vaz_stuck_on_colour [1-9][0-9]*' \
  'vaz_display_last_check_timestamp_seconds [1-9].*' ||
  fail "/metrics after the reboot: $(cat "$scrape") / journal: $(journal)"
failed=$(systemctl list-units --failed --plain --no-legend | awk '{print $1}' | xargs)
expect_eq "" "$failed" "failed units after the reboot"
