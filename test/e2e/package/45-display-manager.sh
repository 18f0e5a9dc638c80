#!/usr/bin/env bash
# The guide's set-up across a restart of the display manager, which starts
# its X server with a new cookie and rewrites the session's authority file
# only once the session starts, here 25 s later. The agent finds the
# connection broken at its next cycle and tries again at the one after, 10
# to 20 s after the restart: refused with the old cookie, in the X
# server's words in the journal. Then it watches the screen again (the
# last-check gauge moves on, the count goes on rising) and the journal
# says so.
source "$(dirname "$0")/inside.sh"

wait_for 40 serves 'vaz_stuck_on_colour [1-9][0-9]*' 'vaz_display_last_check_timestamp_seconds [1-9].*' ||
  fail "/metrics: $(cat "$scrape") / journal: $(journal)"
count=$(gauge vaz_stuck_on_colour "$scrape")

echo SESSION_DELAY=25 >/etc/default/kiosk-display
restarted=$(date +%s)
systemctl restart kiosk-display.service
watched_again() {
  serves && above vaz_display_last_check_timestamp_seconds "$scrape" "$restarted" &&
    above vaz_stuck_on_colour "$scrape" "$count"
}
wait_for 60 watched_again ||
  fail "the screen is not watched after the display manager's restart: $(cat "$scrape") / $(journal)"
since=$(journalctl -q -o cat -u "$unit" --since="@$restarted")
grep -Fq 'Invalid MIT-MAGIC-COOKIE-1 key' <<<"$since" || fail "no refusal of the old cookie: $since"
grep -Fq '"msg":"Watching display :0 again"' <<<"$since" || fail "no line for the display's return: $since"
rm /etc/default/kiosk-display
