#!/usr/bin/env bash
# Installed with apt as the guide says: the service user and the textfile
# directory, the conffile, the unit enabled and running as systemd loads
# it (verified, exposure at most 1.6), and huge pages for shared memory set
# over Debian's default only; the guide's opt-out of them works as written.
source "$(dirname "$0")/inside.sh"

# What the machine holds before, for the leftovers after purge.
find / -xdev | sort >/root/before-install

thp=/sys/kernel/mm/transparent_hugepage/shmem_enabled
install_packages /mnt/packages
version=$(dpkg-deb -f /mnt/packages/orv-monitoring-agent_*_"$arch".deb Version)
for p in orv-monitoring-agent orv-monitoring-agent-dbgsym; do
  expect_eq "install ok installed $version" "$(dpkg-query -W -f='${Status} ${Version}' $p)" "$p"
done
expect_eq "" "$(dpkg --verify orv-monitoring-agent orv-monitoring-agent-dbgsym)" "dpkg --verify"
expect_eq advise "$(cat $thp)" "huge pages after installing over never"

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd orv-monitoring-agent) || fail "no service user"
[ "$uid" -lt 1000 ] || fail "the service user's uid $uid is no system uid"
expect_eq "/nonexistent /usr/sbin/nologin" "$home $shell" "the service user's home and shell"
expect_eq "root orv-monitoring-agent 775" "$(stat -c '%U %G %a' /opt/node_exporter/textfile_collector)" "textfile directory"
expect_eq /etc/default/orv-monitoring-agent "$(dpkg-query -W -f='${Conffiles}' orv-monitoring-agent | awk '{print $1}' | xargs)" conffiles
grep -qx 'w /sys/kernel/mm/transparent_hugepage/shmem_enabled - - - - advise' \
  /usr/lib/tmpfiles.d/zz-orv-monitoring-agent.conf || fail "tmpfiles.d entry"

expect_eq enabled "$(systemctl is-enabled "$unit")" "the service after installation"
wait_for 10 active || fail "the service does not run: $(systemctl status "$unit")"
expect_eq "orv-monitoring-agent orv-monitoring-agent" "$(stat -c "%U %G" "/proc/$(main_pid)")" "the agent's user and group"
wait_for 10 serves 'vaz_ssh_tunnel_status 0' 'vaz_stuck_on_colour 0' 'vaz_cefclient_processes 0' ||
  fail "/metrics: $(cat "$scrape")"

systemd-analyze verify "$unit" >/tmp/verify 2>&1 || fail "systemd-analyze verify: $(cat /tmp/verify)"
! grep -q . /tmp/verify || fail "systemd-analyze verify warns: $(cat /tmp/verify)"
systemd-analyze security --threshold=16 "$unit" >/tmp/security 2>&1 ||
  fail "exposure above 1.6: $(tail -n 1 /tmp/security)"
tail -n 1 /tmp/security >&2

# Another value an operator chose stays on reinstallation.
echo "[always] within_size advise never deny force" >$thp
apt-get install -y -q --reinstall /mnt/packages/orv-monitoring-agent_*_"$arch".deb >/tmp/apt.log 2>&1 ||
  fail "apt reinstall: $(cat /tmp/apt.log)"
expect_eq "[always] within_size advise never deny force" "$(cat $thp)" "an operator's setting after reinstallation"

# The guide's opt-out, its lines as written: the package's tmpfiles.d entry
# is masked, so no boot sets the value, and it is never now. The mask goes
# again, for the stages after this one.
out=$(run_guide "Capture cost: huge pages, and CAP_CHECKPOINT_RESTORE")
expect_eq "" "$out" "the opt-out's output"
expect_eq never "$(cat $thp)" "huge pages after the opt-out"
! systemd-tmpfiles --cat-config | grep -q shmem_enabled || fail "the package's tmpfiles.d entry stays in force"
rm /etc/tmpfiles.d/zz-orv-monitoring-agent.conf
