#!/usr/bin/env bash
# The arm64 package's agent, run under qemu-user in the sandbox of the
# whole-binary tests: it serves /metrics with the three gauges, counts the
# cefclient processes, reads the tunnel's pid file and counts a uniform
# screen of a native Xvfb (the capture segment and the X socket are shared
# through the kernel as for a native client), with and without huge pages
# for shared memory.
#   bash test/e2e/arm64_smoke.sh build/packages     (`make test-arm64`)
# Not a *_test.sh: `make test` does not build for arm64.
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

sandbox orv-7 <<'SCRIPT'
cp /bin/sleep "$WORK/cefclient"
for _ in 1 2; do "$WORK/cefclient" 600 & done
sleep 600 &
echo $! >/home/orv-admin/tunnel.pid

# Huge pages for shared memory as the system has them and, where this
# machine lets the setting be changed, the other way too (restored after):
# the package asks for them on players.
thp_settings
file=/opt/node_exporter/textfile_collector/orv.prom
scrape() {
  curl -sf -o "$WORK/scrape" http://127.0.0.1:8080/metrics &&
    grep -qx 'vaz_cefclient_processes 2' "$WORK/scrape" &&
    grep -qx 'vaz_ssh_tunnel_status 1' "$WORK/scrape" &&
    grep -Eqx 'vaz_stuck_on_colour [1-9][0-9]*' "$WORK/scrape"
}
ended() { [ ! -e "/proc/$1" ] || grep -qs '^[0-9]* ([^)]*) Z' "/proc/$1/stat"; }
for setting in "${settings[@]}"; do
  set_thp "$setting"
  rm -f "$file"
  start_xvfb 1920x1080x24 '#204080'

  DISPLAY="$display" XAUTHORITY=/dev/null $EMULATE "$AGENT" -poll_interval=1s 2>"$WORK/err" &
  agent=$!
  # The first screen cycle ends about 12 s after start.
  wait_for 60 scrape || fail "$setting: /metrics: $(cat "$WORK/scrape" 2>/dev/null) / log: $(cat "$WORK/err")"
  wait_for 10 grep -Eqsx 'vaz_stuck_on_colour [1-9][0-9]*' "$file" ||
    fail "$setting: metrics file: $(cat "$file" 2>&1) / log: $(cat "$WORK/err")"
  if grep -E 'monitoring/displays|x11' "$WORK/err"; then fail "$setting: the display monitor or its client logged"; fi
  kill "$xvfb"
  wait "$xvfb" || true
  kill "$agent"
  wait_for 10 ended "$agent" || fail "$setting: the agent did not end on SIGTERM"
done
SCRIPT
echo "arm64 agent under emulation: all three gauges in $((SECONDS - start)) s"
