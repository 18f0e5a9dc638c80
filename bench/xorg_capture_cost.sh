#!/usr/bin/env bash
# What one full-HD capture costs on Xorg (the dummy driver, as players run
# Xorg) beside Xvfb at the same size and depth, the two measured in turns
# in one run: bench/xorg_capture_cost.sh build/default [seconds per run] [rounds]
# Prints each run (X server's CPU, the agent's CPU and wall time per
# capture, in ms) and the ratio of the medians of the wall times. Needs
# root (Xorg); the servers run in a mount namespace of their own, on
# sockets no other program sees.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "xorg_capture_cost: needs root for Xorg; skipped" >&2
    exit 0
  fi
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
shift
build=${1:-build/default}
seconds=${2:-2}
rounds=${3:-3}
bench=$(realpath "$build/bench/bench_x11")
work=$(mktemp -d)
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
pids=()
trap cleanup EXIT

cat >"$work/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "D0"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "M0"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "S0"
  Device "D0"
  Monitor "M0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
  EndSubSection
EndSection
CONF
Xvfb :21 -nolock -noreset -nolisten tcp -screen 0 1920x1080x24 2>"$work/xvfb.err" &
pids+=($!)
declare -A pid_of=([Xvfb]=$!)
/usr/lib/xorg/Xorg :22 -config "$work/xorg.conf" -logfile "$work/xorg.log" -noreset -nolisten tcp -novtswitch \
  -sharevts -keeptty -nolock 2>"$work/xorg.err" &
pids+=($!)
pid_of[Xorg]=$!
declare -A display_of=([Xvfb]=:21 [Xorg]=:22)
for server in Xvfb Xorg; do
  for _ in $(seq 100); do
    xdpyinfo -display "${display_of[$server]}" >/dev/null 2>&1 && break
    sleep 0.1
  done
  xsetroot -display "${display_of[$server]}" -solid '#204080'
  [[ $(xdpyinfo -display "${display_of[$server]}") == *"dimensions:    1920x1080 pixels"* ]] ||
    { echo "xorg_capture_cost: $server is not 1920x1080" >&2; exit 1; }
done

printf '%-6s %-6s %10s %10s %10s\n' round server "X ms" "agent ms" "wall ms"
declare -A walls
for round in $(seq "$rounds"); do
  for server in Xvfb Xorg; do
    # name,iterations,real_time,cpu_time,time_unit,...,agent_ms,server_ms
    line=$(ORV_BENCH_DISPLAY=${display_of[$server]} ORV_BENCH_SERVER_PID=${pid_of[$server]} "$bench" \
      --benchmark_filter=BM_GetImageData --benchmark_min_time="$seconds" --benchmark_format=csv 2>/dev/null |
      awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
        /BM_GetImageData/ { printf "%.2f %.2f %.2f", $col["\"server_ms\""], $col["\"agent_ms\""], $col["real_time"] }')
    read -r x agent wall <<<"$line"
    printf '%-6s %-6s %10s %10s %10s\n' "$round" "$server" "$x" "$agent" "$wall"
    walls[$server]+="$wall "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
xvfb=$(median "${walls[Xvfb]}")
xorg=$(median "${walls[Xorg]}")
awk -v a="$xorg" -v b="$xvfb" 'BEGIN { printf "median wall: Xorg %.2f ms, Xvfb %.2f ms, Xorg/Xvfb %.2f\n", a, b, a / b }'
