#!/usr/bin/env bash
# Every example drop-in, installed together, passes systemd-analyze verify.
# All but the display's (in force since the player's stage) go again: the
# stages after this one install those they need.
source "$(dirname "$0")/inside.sh"

cp "$examples"/systemd/*.conf "$dropins/"
systemctl daemon-reload
systemd-analyze verify "$unit" >/tmp/verify 2>&1 || fail "systemd-analyze verify: $(cat /tmp/verify)"
! grep -q . /tmp/verify || fail "systemd-analyze verify warns: $(cat /tmp/verify)"
find "$dropins" -name '*.conf' ! -name display-user.conf -delete
systemctl daemon-reload
