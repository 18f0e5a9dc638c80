#!/usr/bin/env bash
# Other names of this machine in DISPLAY: its own host name (127.0.1.1 in
# Debian's /etc/hosts), ip6-localhost and 127.1 reach the X server through
# its local socket, as localhost does: an Xvfb that does not listen on TCP
# is watched through each of them.
# host: orv-7
# timeout: 90
source "$(dirname "$0")/lib.sh"

# /etc/hosts as Debian writes it for a machine named orv-7.
printf '127.0.0.1\tlocalhost\n127.0.1.1\torv-7\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
start_xvfb 640x480x24 '#204080'
names=(orv-7 ip6-localhost 127.1)
for host in "${names[@]}"; do start_agent "$host" DISPLAY="$host$display"; done
for host in "${names[@]}"; do
  wait_for 30 above vaz_stuck_on_colour "$WORK/$host/orv.prom" 0 ||
    fail "DISPLAY=$host$display: no finding: $(cat "$WORK/$host/orv.prom") / $(cat "$WORK/$host/err")"
  expect_eq 0 "$(grep -c '"logger":"x11"' "$WORK/$host/err")" "DISPLAY=$host$display: lines of the X client (over TCP)"
done
