#!/usr/bin/env bash
# The X server is killed and started again under the running agent, twice,
# each time with a new cookie written where the old one was, as a display
# manager does: the agent says once per outage that it lost the screen,
# connects again with the new cookie, says so once, and counts the uniform
# screen again within 25 s of the cookie's return. At the first return a
# FIFO without a writer stands in the authority file's place until the
# cookie is written: the agent says what it found, carries on without a
# cookie and connects once the file is there.
# host: orv-7
# timeout: 150
source "$(dirname "$0")/lib.sh"

target="$WORK/m/orv.prom"
auth="$WORK/auth"
start_xvfb_with_cookie :5 "$auth" -solid '#204080'
start_agent m DISPLAY=:5 XAUTHORITY="$auth"
# The segments the agent made: one, its connection's, once it captures.
segments() { awk -v pid="$agent" 'NR > 1 && $5 == pid { print $2 }' /proc/sysvipc/shm; }
wait_for 25 above vaz_stuck_on_colour "$target" 0 || fail "no finding: $(cat "$target") / $(cat "$WORK/m/err")"
for round in 1 2; do
  count=$(gauge vaz_stuck_on_colour "$target")
  kill -KILL "$xvfb"
  wait "$xvfb" || true
  cp "$auth" "$WORK/old.auth"
  if [ "$round" = 1 ]; then
    # A FIFO without a writer stands in the authority file's place when the
    # server returns: the agent says so, tries without a cookie and is
    # refused; the file written, it connects at its next attempt.
    rm "$auth" && mkfifo "$auth"
    start_xvfb_with_cookie :5 "$WORK/server.auth" -solid '#408020'
    wait_for 25 grep -q "^X11: connect\.cpp:[0-9]*: Could not get authority info: $auth is a FIFO, not a regular file$" \
      "$WORK/m/err" || fail "no word of the FIFO: $(cat "$WORK/m/err")"
    cp "$WORK/server.auth" "$auth.new" && mv -T "$auth.new" "$auth"
  else
    start_xvfb_with_cookie :5 "$auth" -solid '#408020'
  fi
  if XAUTHORITY="$WORK/old.auth" xdpyinfo -display :5 >/dev/null 2>&1; then fail "round $round: the old cookie still works"; fi
  wait_for 25 above vaz_stuck_on_colour "$target" "$count" ||
    fail "round $round: no new finding within 25 s of the display: $(cat "$target") / $(cat "$WORK/m/err")"
  expect_eq "$round" "$(entries "$WORK/m/err" error)" "round $round: failure lines"
  expect_eq "$round" "$(entries "$WORK/m/err" error 'Failed to capture image data from screen')" "round $round: capture failures"
  expect_eq "$round" "$(entries "$WORK/m/err" info 'Watching display :5 again')" "round $round: lines about the return"
  expect_eq 1 "$(segments | wc -l)" "round $round: segments, the old connection's gone with it"
done
