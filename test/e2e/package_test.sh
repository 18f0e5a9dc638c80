#!/usr/bin/env bash
# The Debian packages as an operator meets them, under a real systemd. They
# are built by dpkg-buildpackage and pass lintian (scripts/build-package);
# a copy with a higher version stands for the next release. A Debian root
# with the packages' dependencies and the stand-ins' tools is booted under
# systemd-nspawn (package/machine.sh), and the stages in package/ run in
# turn: install, journal, a player's units, the display set-up and all
# three gauges, confinement, a display-manager restart, Restart=always,
# scrape limits (the drop-in, nftables), reboot, upgrade, removal and
# purge. The first run makes the root (a few minutes, from the package
# registry); later runs reuse it.
# label: deploy
# timeout: 1800
source "$(dirname "$0")/lib.sh"
source "$E2E_DIR/package/machine.sh"
start=$SECONDS

out=$(mktemp -d /tmp/orv-pkg.XXXXXX)
trap 'rm -rf "$out"' EXIT
arch=$(dpkg --print-architecture)
"$E2E_DIR/../../scripts/build-package" "$arch" "$out/packages" "$out/build" >/dev/null
deb=$(ls "$out"/packages/orv-monitoring-agent_*_"$arch".deb)
dbg=$(ls "$out"/packages/orv-monitoring-agent-dbgsym_*_"$arch".deb)
version=$(dpkg-deb -f "$deb" Version)

# The files as built: a stripped binary with full RELRO, its debug file
# under its build id in the -dbgsym package, computed dependencies.
mkdir "$out/files"
dpkg-deb -x "$deb" "$out/files"
dpkg-deb -x "$dbg" "$out/files"
bin=$out/files/usr/bin/orv-monitoring-agent
! readelf -S "$bin" | grep -Eq '\.debug_info|\.symtab' || fail "the binary is not stripped"
readelf -d "$bin" | grep -Eq '\(FLAGS\) +BIND_NOW' || fail "no BIND_NOW: $(readelf -d "$bin")"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -S "$out/files$(debug_file "$bin")" 2>/dev/null | grep -q '\.debug_info' || fail "no debug file by build id: $(dpkg-deb -c "$dbg")"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "no computed library dependencies: $(dpkg-deb -f "$deb" Depends)"
expect_eq "orv-monitoring-agent (= $version)" "$(dpkg-deb -f "$dbg" Depends)" "the -dbgsym package's dependency"

# The next release: the same packages at a higher version.
mkdir "$out/upgrade"
for package in "$deb" "$dbg"; do
  rm -rf "$out/repack"
  dpkg-deb -R "$package" "$out/repack"
  sed -i "s/^Version: .*/Version: $version+1/; s/(= $version)/(= $version+1)/" "$out/repack/DEBIAN/control"
  dpkg-deb -b "$out/repack" "$out/upgrade/" >/dev/null
done
chmod -R a+rX "$out"

# The root: the stand-ins' tools and the package's dependencies, so that apt
# installs it as from a mirror.
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *([^ |:]+).*/\1/')
ROOT=$(make_root systemd systemd-sysv dbus xvfb xauth x11-xserver-utils curl iproute2 acl procps "${depends[@]}")
built=$SECONDS

PACKAGES=$out/packages UPGRADE=$out/upgrade
export ROOT PACKAGES UPGRADE
sandbox orv-pkg "$E2E_DIR/package.bash"
echo "package test: $((built - start)) s to build the packages and the root, $((SECONDS - built)) s under systemd" >&2
