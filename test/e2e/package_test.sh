#!/usr/bin/env bash
# The Debian package, built by CPack from this build tree and installed into
# a throwaway copy of this machine's root (an overlay over / whose changes
# land in a tmpfs, in mount, network, process and host-name namespaces of
# its own): files, service user, textfile directory, the unit as
# systemd-analyze sees it, the installed binary serving /metrics as the
# service user under the unit's file-system limits; then removal (only the
# conffile, the user and the directory stay) and purge (the conffile goes).
# label: deploy
# timeout: 180
source "$(dirname "$0")/lib.sh"
[ -n "${CPACK_CONFIG:-}" ] || fail "CPACK_CONFIG is not set"

work=$(mktemp -d /tmp/orv-pkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
cpack --config "$CPACK_CONFIG" -B "$work/out" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
rm -rf "$work/out/_CPack_Packages"

INSTALL=$(cat <<'SCRIPT'
deb=$(ls /mnt/orv-monitoring-agent_*.deb)
dbg=$(ls /mnt/orv-monitoring-agent-dbgsym_*.ddeb)
[[ "$deb" =~ /orv-monitoring-agent_[0-9][^_]*_$(dpkg --print-architecture)\.deb$ ]] || fail "package file name: $deb"
dpkg-deb -f "$deb" Depends | grep -q "libc6 (>=" || fail "no computed library dependencies: $(dpkg-deb -f "$deb" Depends)"
dpkg -i "$deb" "$dbg" >/tmp/dpkg.log 2>&1 || fail "dpkg -i: $(cat /tmp/dpkg.log)"

bin=/usr/bin/orv-monitoring-agent
[ -x "$bin" ] || fail "no $bin"
readelf -S "$bin" | grep -q "\.debug_info" && fail "$bin is not stripped"
debug=$(debug_file "$bin")
[ -f "$debug" ] || fail "no debug file $debug: $(dpkg -L orv-monitoring-agent-dbgsym)"
readelf -S "$debug" 2>/dev/null | grep -q "\.debug_info" || fail "$debug holds no debug information"
expect_eq "$debug" "$(debug_file "$debug")" "build id of the debug file"
[ -f /usr/lib/systemd/system/orv-monitoring-agent.service ] || fail "no unit"
tmpfiles=/usr/lib/tmpfiles.d/zz-orv-monitoring-agent.conf
grep -qx "w /sys/kernel/mm/transparent_hugepage/shmem_enabled - - - - advise" $tmpfiles || fail "tmpfiles.d: $(cat $tmpfiles)"
thp=/sys/kernel/mm/transparent_hugepage/shmem_enabled
[ ! -e $thp ] || expect_eq advise "$(cat $thp)" "huge pages after installing over never"
# Another value an operator chose stays on reinstallation.
if [ -e $thp ]; then
  echo "[always] within_size advise never deny force" >$thp
  dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || fail "dpkg -i again: $(cat /tmp/dpkg.log)"
  expect_eq "[always] within_size advise never deny force" "$(cat $thp)" "an operator's setting"
fi
expect_eq "/etc/default/orv-monitoring-agent" "$(dpkg-query -W -f="\${Conffiles}" orv-monitoring-agent | awk "{print \$1}" | xargs)" conffiles
[ -L /etc/systemd/system/multi-user.target.wants/orv-monitoring-agent.service ] || fail "the service is not enabled"

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd orv-monitoring-agent) || fail "no service user"
[ "$uid" -lt 1000 ] || fail "service user uid $uid is no system uid"
expect_eq /usr/sbin/nologin "$shell" "service user shell"
dir=/opt/node_exporter/textfile_collector
expect_eq "root orv-monitoring-agent 775" "$(stat -c "%U %G %a" "$dir")" "textfile directory"

"$bin" -h 2>/tmp/usage || fail "-h: $(cat /tmp/usage)"
grep -q "^Usage of " /tmp/usage || fail "usage: $(cat /tmp/usage)"

# The installed agent as the unit runs it: the service user, the
# environment file, a read-only system but for the textfile directory, a
# private /tmp and a /proc with process directories only (ProcSubset=pid).
pid=/home/orv-admin/tunnel.pid
mkdir -p /home/orv-admin
sleep 600 &
tunnel=$!
echo "$tunnel" >$pid
unshare --mount --propagation private bash -c "
  mount --bind $dir $dir
  mount -o remount,bind,ro /
  mount -o remount,bind,rw $dir
  mount -t tmpfs tmpfs /tmp
  mount -t proc -o subset=pid proc /proc
  set -a; . /etc/default/orv-monitoring-agent; set +a
  GIN_MODE=release exec setpriv --reuid=orv-monitoring-agent --regid=orv-monitoring-agent --init-groups \
    $bin -poll_interval=200ms \$ARGS" 2>/tmp/agent.err &
agent=$!
wait_for 10 curl -sf -o /tmp/scrape http://127.0.0.1:8080/metrics || fail "no /metrics: $(cat /tmp/agent.err)"
wait_for 10 grep -qsx "vaz_ssh_tunnel_status 1" $dir/orv.prom ||
  fail "metrics file: $(cat $dir/orv.prom 2>&1) / $(cat /tmp/agent.err)"
wait_for 10 grep -qsx "vaz_cefclient_processes 0" $dir/orv.prom || fail "metrics file: $(cat $dir/orv.prom 2>&1)"
expect_eq "orv-monitoring-agent 644" "$(stat -c "%U %a" $dir/orv.prom)" "metrics file"
grep -q "\"msg\":\"Failed to connect to X11\"" /tmp/agent.err || fail "no JSON line about the display: $(cat /tmp/agent.err)"
kill "$agent" "$tunnel"
rm -rf /home/orv-admin

# The unit and every example drop-in, as an operator would install them.
units=/etc/systemd/system
mkdir $units/orv-monitoring-agent.service.d
cp /usr/share/doc/orv-monitoring-agent/examples/systemd/*.conf $units/orv-monitoring-agent.service.d/
getent passwd player >/dev/null || useradd --system player
systemctl reenable orv-monitoring-agent.service >/dev/null 2>&1 || fail "reenable"
systemd-analyze verify /usr/lib/systemd/system/orv-monitoring-agent.service 2>/tmp/verify ||
  fail "systemd-analyze verify: $(cat /tmp/verify)"
! grep -q . /tmp/verify || fail "systemd-analyze verify warns: $(cat /tmp/verify)"
rm -r $units/orv-monitoring-agent.service.d
systemd-analyze verify /usr/lib/systemd/system/orv-monitoring-agent.service 2>/tmp/verify || fail "verify: $(cat /tmp/verify)"
systemd-analyze security --offline=yes --threshold=20 /usr/lib/systemd/system/orv-monitoring-agent.service >/tmp/security ||
  fail "exposure above 2.0: $(tail -n 1 /tmp/security)"
# What the operator set up goes again, the service's own links stay.
userdel player
SCRIPT
)

REMOVE=$(cat <<'SCRIPT'
expect_eq "deinstall ok config-files" "$(dpkg-query -W -f="\${Status}" orv-monitoring-agent)" "status after removal"
[ -f /etc/default/orv-monitoring-agent ] || fail "removal took the conffile"
getent passwd orv-monitoring-agent >/dev/null || fail "removal took the service user"
[ -d /opt/node_exporter/textfile_collector ] || fail "removal took the textfile directory"
[ ! -e /opt/node_exporter/textfile_collector/orv.prom ] || fail "removal left the metrics file"
dpkg -P orv-monitoring-agent >/tmp/dpkg.log 2>&1 || fail "dpkg -P: $(cat /tmp/dpkg.log)"
[ ! -e /etc/default/orv-monitoring-agent ] || fail "purge left the conffile"
! dpkg-query -W -f="\${Status}" orv-monitoring-agent 2>/dev/null | grep -q "ok" || fail "still known after purge"
getent passwd orv-monitoring-agent >/dev/null || fail "purge took the service user"
SCRIPT
)

OUTER=$(cat <<'SCRIPT'
set -euo pipefail
source "$E2E_DIR/lib.sh"
ip link set lo up
hostname orv-9
mkdir "$WORK/ov"
mount -t tmpfs tmpfs "$WORK/ov"
mkdir "$WORK/ov/upper" "$WORK/ov/work" "$WORK/ov/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/ov/upper,workdir=$WORK/ov/work" "$WORK/ov/root"
root=$WORK/ov/root upper=$WORK/ov/upper
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
# The copy's setting for huge pages in shared memory is a file of its own,
# so the maintainer scripts cannot change the machine's.
thp=$root/sys/kernel/mm/transparent_hugepage/shmem_enabled
echo "always within_size advise [never] deny force" >"$WORK/ov/thp"
[ ! -e "$thp" ] || mount --bind "$WORK/ov/thp" "$thp"
# No /run/systemd/system: the maintainer scripts must not reach a systemd
# of the machine through its sockets.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind "$WORK/out" "$root/mnt"
# The helpers go into the copy: the tree they come from may lie under /tmp
# (a CI checkout), which the copy hides.
mkdir "$root/run/e2e"
cp "$E2E_DIR/lib.sh" "$root/run/e2e/"

# in_root SCRIPT: runs SCRIPT in the copy, with this file's helpers.
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin E2E_DIR=/run/e2e bash -c "set -euo pipefail; source \"\$E2E_DIR/lib.sh\"; $1"; }

in_root "$INSTALL"

in_root 'dpkg -r orv-monitoring-agent-dbgsym orv-monitoring-agent >/tmp/dpkg.log 2>&1 || fail "dpkg -r: $(cat /tmp/dpkg.log)"'
# Every change ever made in the copy is in the overlay's upper layer: after
# removal only the conffile, the user and group, the textfile directory and
# dpkg's own records may be there.
left=$(cd "$upper" && find . -mindepth 1 ! \( -type d -exec test -e "/{}" \; \) -print | sed "s|^\./||" |
  grep -Evx "etc/default/orv-monitoring-agent|etc/(passwd|group|shadow|gshadow|subuid|subgid)-?|etc/\.pwd\.lock|var/lib/dpkg(/.*)?|var/log/dpkg\.log|var/log|opt/node_exporter(/textfile_collector)?|var/cache/debconf(/.*)?" || true)
[ -z "$left" ] || fail "left after removal: $left"
in_root "$REMOVE"
SCRIPT
)

WORK="$work" INSTALL="$INSTALL" REMOVE="$REMOVE" OUTER="$OUTER" \
  unshare --mount --net --pid --uts --fork --propagation private bash -c 'eval "$OUTER"'
