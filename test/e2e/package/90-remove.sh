#!/usr/bin/env bash
# Removal and purge leave what the guide says. Removal stops the agent and
# takes its files and the metrics file; the conffile, the service user,
# the textfile directory and the operator's disable stay, so installing
# again keeps the service disabled. Purge also takes the conffile and the
# service's enablement; what else is left is the operator's own.
source "$(dirname "$0")/inside.sh"

files=$(dpkg -L orv-monitoring-agent)
conf=$(md5sum /etc/default/orv-monitoring-agent)
systemctl disable -q "$unit"
apt-get remove -y -q orv-monitoring-agent >/tmp/apt.log 2>&1 || fail "apt remove: $(cat /tmp/apt.log)"
expect_eq "deinstall ok config-files" "$(dpkg-query -W -f='${Status}' orv-monitoring-agent)" "after removal"
! dpkg-query -W -f='${Status}' orv-monitoring-agent-dbgsym 2>/dev/null | grep -q ' installed$' || fail "the -dbgsym package stayed"
! pgrep -x orv-monitoring- >/dev/null || fail "the agent runs after removal"
left=$(while read -r f; do [ -d "$f" ] || [ ! -e "$f" ] || echo "$f"; done <<<"$files" | xargs)
expect_eq /etc/default/orv-monitoring-agent "$left" "the package's files left after removal"
expect_eq "$conf" "$(md5sum /etc/default/orv-monitoring-agent)" "the conffile after removal"
[ ! -e "$textfile" ] || fail "removal left the metrics file"
getent passwd orv-monitoring-agent >/dev/null || fail "removal took the service user"
[ -d /opt/node_exporter/textfile_collector ] || fail "removal took the textfile directory"

install_packages /mnt/upgrade
expect_eq disabled "$(systemctl is-enabled "$unit")" "after removal and installation of a disabled service"
expect_eq inactive "$(systemctl is-active "$unit")" "after removal and installation of a disabled service"

systemctl enable -q "$unit"
apt-get purge -y -q orv-monitoring-agent >/tmp/apt.log 2>&1 || fail "apt purge: $(cat /tmp/apt.log)"
! dpkg-query -W -f='${Status}' orv-monitoring-agent 2>/dev/null | grep -q ' installed$\| config-files$' || fail "still known after purge"
[ ! -e /etc/default/orv-monitoring-agent ] || fail "purge left the conffile"
links=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled -name "$unit*" ! -path "$dropins*" -printf '%p ')
expect_eq "" "${links% }" "the service's enablement after purge"
getent passwd orv-monitoring-agent >/dev/null || fail "purge took the service user"

# What the operator made goes; then the only new paths since before the
# installation are the textfile directory and the bookkeeping of the
# system and its users.
systemctl disable -q --now kiosk-display.service player.service ssh-tunnel.service nftables.service
rm -r "$dropins" /etc/systemd/system/{kiosk-display,player,ssh-tunnel}.service /etc/nftables.d \
  /usr/local/bin/{cefclient,display-manager,ssh-tunnel}
setfacl -x g:orv-monitoring-agent,d:g:orv-monitoring-agent /home/orv-admin
expect_eq "" "$(getfacl -cp /home/orv-admin | grep orv-monitoring-agent)" "the group's ACL entries after the guide's removal"
userdel -r player 2>/dev/null
userdel -r orv-admin 2>/dev/null
left=$(comm -13 /root/before-install <(find / -xdev | sort) |
  grep -Evx '/root/.*|/var/(cache|log|lib/(apt|dpkg|systemd)|tmp/systemd-private-[^/]*)(/.*)?|/etc/(passwd|group|shadow|gshadow|subuid|subgid)-|/etc/\.pwd\.lock' |
  xargs)
expect_eq "/opt/node_exporter /opt/node_exporter/textfile_collector" "$left" "new paths after purge"
