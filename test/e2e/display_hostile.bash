#!/usr/bin/env bash
# An X server that claims a 16384x16384 screen (1 GiB a capture) and never
# answers a capture, with huge pages for shared memory offered ("advise",
# where the agent populates its segment before the server answers): the
# agent refuses the size, says the bound once, and holds no shared memory
# over two cycles.
# host: orv-7
# timeout: 90
source "$(dirname "$0")/lib.sh"

thp_settings
set_thp "${settings[-1]}"
private_x_sockets
"$SCRIPTED_X_SERVER" 16384 16384 >"$WORK/display" &
wait_for 10 grep -qs . "$WORK/display" || fail "the scripted server did not start"
start_agent hostile DISPLAY="$(cat "$WORK/display")"
pid=$!
failures() { entries "$WORK/hostile/err" error 'Failed to capture image data from screen'; }
peak=0
deadline=$((SECONDS + 40))
while [ "$(failures)" -lt 2 ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "not two failed cycles: $(cat "$WORK/hostile/err")"
  shmem=$(awk '/^RssShmem:/ { print $2 }' "/proc/$pid/status")
  [ "$shmem" -le "$peak" ] || peak=$shmem
  sleep 0.05
done
echo "peak shared memory resident: $peak KiB (huge pages: ${settings[-1]})"
[ "$peak" -lt 65536 ] || fail "the agent held $peak KiB of shared memory"
expect_eq 1 "$(grep -c '"logger":"x11".*The X server claims a screen of 16384x16384 pixels is beyond any real display (at most 67108864 pixels are captured): it is not captured' "$WORK/hostile/err")" \
  "the line that says the bound"
