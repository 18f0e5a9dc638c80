#!/usr/bin/env bash
# Every example drop-in passes systemd-analyze verify, and the
# display-manager one, reenabled as the guide says, makes a start of the
# display manager start the agent. They go again: the stages after this one
# install those they need.
# shellcheck source=test/e2e/package/inside.sh
source "$(dirname "$0")/inside.sh"

mkdir -p "$dropins"
cp "$examples"/systemd/*.conf "$dropins/"
systemctl daemon-reload
systemd-analyze verify "$unit" >/tmp/verify 2>&1 || fail "systemd-analyze verify: $(cat /tmp/verify)"
! grep -q . /tmp/verify || fail "systemd-analyze verify warns: $(cat /tmp/verify)"
systemctl reenable -q "$unit"
[ -L "/etc/systemd/system/display-manager.service.wants/$unit" ] ||
  fail "a start of the display manager does not start the agent: $(ls -R /etc/systemd/system)"

rm -r "$dropins"
systemctl reenable -q "$unit"
systemctl daemon-reload
[ ! -e /etc/systemd/system/display-manager.service.wants ] || fail "reenable left $(ls /etc/systemd/system/display-manager.service.wants)"
expect_eq enabled "$(systemctl is-enabled "$unit")" "the service after the drop-ins"
