#!/usr/bin/env bash
# Restart=always: killed with SIGKILL, the agent is back within seconds,
# serving its gauges again.
source "$(dirname "$0")/inside.sh"

old=$(main_pid)
restarts=$(systemctl show -p NRestarts --value "$unit")
kill -9 "$old"
wait_for 30 active "$old" || fail "not restarted after kill -9: $(systemctl status "$unit")"
expect_eq $((restarts + 1)) "$(systemctl show -p NRestarts --value "$unit")" "restarts"
wait_for 15 serves 'vaz_cefclient_processes 1' 'vaz_ssh_tunnel_status 1' || fail "/metrics after the restart: $(cat "$scrape")"
