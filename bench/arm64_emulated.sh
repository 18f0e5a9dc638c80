#!/usr/bin/env bash
# The arm64 agent under qemu-user beside the native one, each in turn in the
# whole-binary tests' sandbox, on a full-HD screen of one colour:
#  - CPU per capture: the agent's CPU time (every thread, from
#    /proc/<pid>/task/*/schedstat) over N screen cycles, divided by the 2N
#    captures; the file writer and the process and tunnel monitors, once a
#    cycle each, are in it;
#  - requests per second on /metrics at wrk -t2 -c64.
# A sanity check of the cross build under emulation, no figure of arm64
# hardware. Needs root.
#   bash bench/arm64_emulated.sh [native build, default build/default]
#     [arm64 build, default build/cross-arm64] [cycles, default 6] [wrk seconds, default 10]
set -euo pipefail
native=$(realpath "${1:-build/default}")/cmd/orv-monitoring-agent/orv-monitoring-agent
arm64=$(realpath -m "${2:-build/cross-arm64}")/cmd/orv-monitoring-agent/orv-monitoring-agent
export NATIVE=$native ARM64=$arm64 CYCLES=${3:-6} DURATION=${4:-10}
if [ ! -x "$arm64" ]; then
  echo "arm64_emulated: no $arm64 (make package ARCH=arm64); skipped" >&2
  exit 0
fi
source "$(dirname "$0")/../test/e2e/lib.sh"
for tool in wrk qemu-aarch64-static Xvfb xsetroot; do
  command -v "$tool" >/dev/null || { echo "arm64_emulated: $tool missing (scripts/install-deps)" >&2; exit 1; }
done

sandbox orv-bench <<'SCRIPT'
start_xvfb 1920x1080x24 '#204080'

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { print s }'; }
cycles() { sed -n 's/^vaz_stuck_on_colour //p' "$WORK/orv.prom" 2>/dev/null; }
cycles_at_least() { [ "$(cycles)" -ge "$1" ] 2>/dev/null; }

# measure NAME CMD...: the agent as CMD runs it.
measure() {
  local name=$1; shift
  rm -f "$WORK/orv.prom"
  # The file, written every 10 s as the screen cycles, gives the count of
  # cycles without asking the agent; the CPU is read as the file changes,
  # at the same phase of a cycle each time.
  DISPLAY="$display" XAUTHORITY=/dev/null "$@" -poll_interval=10s -metrics_filename="$WORK/orv.prom" 2>"$WORK/$name.err" &
  local agent=$! first last cpu0 cpu1
  wait_for 40 cycles_at_least 1 || fail "$name: no screen cycle: $(cat "$WORK/$name.err")"
  cpu0=$(cpu_ns "$agent"); first=$(cycles)
  wait_for $((CYCLES * 10 + 30)) cycles_at_least $((first + CYCLES)) || fail "$name: cycles stopped at $(cycles)"
  cpu1=$(cpu_ns "$agent"); last=$(cycles)

  local out rate
  out=$(wrk -t2 -c64 -d"${DURATION}s" http://127.0.0.1:8080/metrics)
  ! grep -q 'Non-2xx\|Socket errors' <<<"$out" || echo "$out"
  rate=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  printf '%-24s %7.2f ms CPU per capture (%d cycles)  %9.0f req/s\n' "$name" \
    "$(awk -v d=$((cpu1 - cpu0)) -v n=$((2 * (last - first))) 'BEGIN { print d / n / 1e6 }')" "$((last - first))" "$rate"
  kill "$agent"
  wait "$agent" || true
}

measure "native $(uname -m)" "$NATIVE"
measure "arm64 under qemu-user" qemu-aarch64-static -L / "$ARM64"
kill "$xvfb"
SCRIPT
