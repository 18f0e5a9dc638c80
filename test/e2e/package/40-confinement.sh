#!/usr/bin/env bash
# The running agent (as the display's user, the guide's set-up), confined
# as the unit says: no new privileges, a seccomp filter, no capabilities at
# all; its user and groups can write only to the textfile directory and to
# a /tmp and /var/tmp of its own; /dev/shm and /dev/mqueue are out of its
# reach, the X sockets are the machine's.
source "$(dirname "$0")/inside.sh"

pid=$(main_pid)
status=$(cat "/proc/$pid/status")
for want in 'NoNewPrivs:	1' 'Seccomp:	2' 'CapInh:	0000000000000000' 'CapPrm:	0000000000000000' \
  'CapEff:	0000000000000000' 'CapBnd:	0000000000000000' 'CapAmb:	0000000000000000'; do
  grep -qx "$want" <<<"$status" || fail "want [$want] in /proc/$pid/status: $status"
done

# as_agent CMD...: CMD in the agent's mount namespace with its user and
# groups.
uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
gid=$(awk '/^Gid:/ {print $2}' <<<"$status")
groups=$(awk '/^Groups:/ {$1 = ""; print}' <<<"$status" | xargs | tr ' ' ,)
expect_eq "$(id -u player) $(getent group orv-monitoring-agent | cut -d: -f3)" "$uid $gid" "the agent's user and group"
expect_eq "$gid" "$groups" "the agent's groups"
as_agent() {
  nsenter -t "$pid" -m -- setpriv --reuid="$uid" --regid="$gid" --groups="$groups" "$@"
}
# find fails on the directories the user may not read.
writable=$({ as_agent find / \( -path /proc -o -path /sys \) -prune -o -type d -writable -print 2>/dev/null || true; } |
  sort | xargs)
expect_eq "/opt/node_exporter/textfile_collector /tmp /var/tmp" "$writable" "directories the agent's user can write to"

touch /tmp/machine-tmp /dev/shm/machine-shm
as_agent test ! -e /tmp/machine-tmp || fail "the agent's /tmp is the machine's"
as_agent test -S /tmp/.X11-unix/X0 || fail "the agent does not see the X socket"
for dir in /dev/shm /dev/mqueue; do
  ! as_agent ls "$dir" >/dev/null 2>&1 || fail "$dir is in the agent's reach"
done
! nsenter -t "$pid" -m -- test -e /dev/shm/machine-shm || fail "the agent's /dev/shm is the machine's"
rm /tmp/machine-tmp /dev/shm/machine-shm
