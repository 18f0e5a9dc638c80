#!/usr/bin/env bash
# What one full-HD capture costs the X server and the agent, with huge pages
# for shared memory off ("never") and offered ("advise"), run as root (the
# pixels copied through /proc/self/map_files) and as a user without
# capabilities: bench/capture_cost.sh build/default [seconds per run]
# Flips /sys/kernel/mm/transparent_hugepage/shmem_enabled and restores it.
set -euo pipefail
build=${1:-build/default}
seconds=${2:-2}
bench=$(realpath "$build/bench/bench_x11")
thp=/sys/kernel/mm/transparent_hugepage/shmem_enabled
if [ "$(id -u)" -ne 0 ] || [ ! -w "$thp" ]; then
  echo "capture_cost: needs root and a writable $thp; skipped" >&2
  exit 0
fi
original=$(sed 's/.*\[\(.*\)\].*/\1/' "$thp")
trap 'echo "$original" >"$thp"' EXIT

printf '%-8s %-22s %10s %10s %10s\n' setting "run as" "X ms" "agent ms" "wall ms"
for setting in never advise; do
  echo "$setting" >"$thp"
  for who in root nobody; do
    cmd=("$bench" --benchmark_filter=BM_GetImageData --benchmark_min_time="$seconds" --benchmark_format=csv)
    if [ "$who" = nobody ]; then
      cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "${cmd[@]}")
      label="nobody, no capability"
    else
      label="root"
    fi
    # name,iterations,real_time,cpu_time,time_unit,...,agent_ms,server_ms
    "${cmd[@]}" 2>/dev/null | awk -F, -v s="$setting" -v w="$label" '
      NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
      /BM_GetImageData/ { printf "%-8s %-22s %10.2f %10.2f %10.2f\n", s, w,
        $col["\"server_ms\""], $col["\"agent_ms\""], $col["real_time"] }'
  done
done
