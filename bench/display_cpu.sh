#!/usr/bin/env bash
# The agent's own CPU time while its display monitor watches a full-HD
# screen of one solid colour (both captures and both judgements every
# cycle), as a share of one core, and its resident memory at the end (the
# connection's segment counts in RssShmem):
# bench/display_cpu.sh build/default [seconds, default 600]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-600}
agent=$(realpath "$build/cmd/orv-monitoring-agent/orv-monitoring-agent")
if [ "$(id -u)" -ne 0 ]; then
  echo "display_cpu: needs root for private namespaces; skipped" >&2
  exit 0
fi
work=$(mktemp -d /tmp/orv-display-cpu.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Own network (port 8080), mounts and process table; a socket directory of
# its own so the display number is free. The body expands its variables
# inside the namespaces.
# shellcheck disable=SC2016
AGENT="$agent" WORK="$work" SECONDS_TO_RUN="$seconds" \
  unshare --net --mount --pid --fork --mount-proc --propagation private bash -c '
  set -euo pipefail
  ip link set lo up
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  Xvfb -displayfd 3 -nolock -noreset -nolisten tcp +xinerama -screen 0 1920x1080x24 3>"$WORK/display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 200); do grep -q . "$WORK/display" && break; sleep 0.1; done
  display=":$(cat "$WORK/display")"
  xsetroot -display "$display" -solid "#204080"
  DISPLAY="$display" XAUTHORITY=/dev/null "$AGENT" -metrics_filename="$WORK/orv.prom" 2>/dev/null &
  agent=$!
  sleep "$SECONDS_TO_RUN"
  read -r -a stat <"/proc/$agent/stat"
  ticks=$(( stat[13] + stat[14] ))
  hz=$(getconf CLK_TCK)
  grep -hs "^vaz_stuck_on_colour" "$WORK/orv.prom" || true
  echo "agent resident memory: $(grep -E "^(VmRSS|RssAnon|RssFile|RssShmem):" "/proc/$agent/status" | tr -s " \t" " " | paste -sd " ")"
  awk -v t="$ticks" -v hz="$hz" -v s="$SECONDS_TO_RUN" \
    "BEGIN { printf \"agent CPU over %d s: %.2f s = %.3f%% of one core\n\", s, t / hz, 100 * t / hz / s }"
  kill "$agent"
  kill "$xvfb"
'
