#!/usr/bin/env bash
# Every example drop-in, installed together, passes systemd-analyze verify.
# They go again: the stages after this one install those they need.
source "$(dirname "$0")/inside.sh"

mkdir -p "$dropins"
cp "$examples"/systemd/*.conf "$dropins/"
systemctl daemon-reload
systemd-analyze verify "$unit" >/tmp/verify 2>&1 || fail "systemd-analyze verify: $(cat /tmp/verify)"
! grep -q . /tmp/verify || fail "systemd-analyze verify warns: $(cat /tmp/verify)"
rm -r "$dropins"
systemctl daemon-reload
