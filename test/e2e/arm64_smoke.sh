#!/usr/bin/env bash
# The arm64 package's agent, run under qemu-user in the sandbox of the
# whole-binary tests: it serves /metrics with the three gauges, counts the
# cefclient processes, reads the tunnel's pid file and counts a uniform
# screen of a native Xvfb (the capture segment and the X socket are shared
# through the kernel as for a native client), with and without huge pages
# for shared memory.
#   bash test/e2e/arm64_smoke.sh build/packages     (`make test-arm64`)
# Not in `make test` (no *_test.sh, no host line in its body): `make test`
# does not build for arm64.
source "$(dirname "$0")/lib.sh"
packages=${1:?usage: arm64_smoke.sh PACKAGE_DIR}
start=$SECONDS

deb=$(ls "$packages"/orv-monitoring-agent_*_arm64.deb 2>/dev/null) || fail "no arm64 package in $packages"
expect_eq arm64 "$(dpkg-deb -f "$deb" Architecture)" "package architecture"
dpkg-deb -f "$deb" Depends | grep -q "libc6 (>=" || fail "no computed library dependencies: $(dpkg-deb -f "$deb" Depends)"
command -v qemu-aarch64-static >/dev/null || fail "qemu-aarch64-static missing (scripts/install-deps cross-arm64)"

root=$(mktemp -d /tmp/orv-arm64.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
AGENT=$root/usr/bin/orv-monitoring-agent
readelf -h "$AGENT" | grep -q 'Machine: *AArch64' || fail "not an arm64 binary: $(file "$AGENT")"
# Split by the cross toolchain's binutils: a stripped binary, its debug
# information in the -dbgsym package under its build id.
! readelf -S "$AGENT" | grep -q '\.debug_info' || fail "the arm64 binary is not stripped"
debug=$root$(debug_file "$AGENT")
dbg=$(ls "$packages"/orv-monitoring-agent-dbgsym_*_arm64.deb 2>/dev/null) || fail "no arm64 -dbgsym package in $packages"
dpkg-deb -x "$dbg" "$root"
readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information in $debug: $(dpkg-deb -c "$dbg")"
# The loader and libraries of the :arm64 packages under /. The cross
# toolchain's loader (-L /usr/aarch64-linux-gnu) is of another build than
# the multiarch libc and hangs at start-up.
EMULATE="qemu-aarch64-static -L /"
export AGENT EMULATE

sandbox orv-7 "$E2E_DIR/arm64_smoke.bash"
echo "arm64 agent under emulation: all three gauges in $((SECONDS - start)) s"
