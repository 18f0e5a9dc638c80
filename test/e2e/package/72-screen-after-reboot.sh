#!/usr/bin/env bash
# pending: the display monitor waits for its X server and reconnects (reading the authority file afresh)
# After a reboot, where the agent may start before the display manager's
# server listens, the screen is watched.
# shellcheck source=test/e2e/package/inside.sh
source "$(dirname "$0")/inside.sh"

# The gauges are this boot's agent's own.
wait_for 40 serves 'vaz_stuck_on_colour [1-9][0-9]*' 'vaz_display_last_check_timestamp_seconds [1-9][0-9.e+]*' ||
  fail "the screen is not watched after the reboot: $scraped / $(journal)"
