#!/usr/bin/env bash
# What the display monitor's captures cost the X server and the agent: the
# CPU time of each whole process per capture (the monitor's own cycle, two
# captures each judged, on one connection), and each as a number of copies
# of the frame, against one memcpy of its bytes timed in the same run; at
# full HD and 4K, on Xvfb and on Xorg with the dummy driver (as players run
# Xorg), with huge pages for shared memory off (never) and offered (advise):
#   bench/capture_cost.sh BUILD [BEFORE] [ROUNDS]
# With BEFORE, a git revision, the same measurement of that revision's
# monitor is built once (under BUILD/capture-before-<commit>) and run in
# turns with BUILD's in every round. Prints each run, then the medians over
# the rounds. Needs root (Xorg, the setting), which it flips in
# /sys/kernel/mm/transparent_hugepage/shmem_enabled and restores; the
# servers run in a mount namespace of their own, on sockets no other
# program sees.
set -euo pipefail
thp=/sys/kernel/mm/transparent_hugepage/shmem_enabled
if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ] || [ ! -w "$thp" ]; then
    echo "capture_cost: needs root and a writable $thp; skipped" >&2
    exit 0
  fi
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
shift
build=$(realpath "${1:-build/default}")
before=${2:-}
rounds=${3:-3}
cycles=20
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A tool=([after]="$build/bench/capture_cost")
builds=(after)
if [ -n "$before" ]; then
  commit=$(git -C "$root" rev-parse --short "$before^{commit}")
  dir=$build/capture-before-$commit
  if [ ! -x "$dir/build/bench/capture_cost" ]; then
    echo "capture_cost: building $commit's monitor in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$root" archive "$commit" | tar -x -C "$dir/src"
    cp "$root/bench/capture_cost.cpp" "$dir/src/bench/"
    grep -q capture_cost "$dir/src/bench/CMakeLists.txt" ||
      sed -n '/^add_executable(capture_cost /,/^target_link_libraries(capture_cost /p' \
        "$root/bench/CMakeLists.txt" >>"$dir/src/bench/CMakeLists.txt"
    if ! { cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DORV_BUILD_TESTS=OFF &&
      cmake --build "$dir/build" --target capture_cost -j"$(nproc)"; } >"$dir/build.log" 2>&1; then
      echo "capture_cost: the build of $commit failed: $dir/build.log" >&2
      exit 1
    fi
  fi
  tool[before]=$dir/build/bench/capture_cost
  builds=(before after)
fi

work=$(mktemp -d)
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
original=$(sed 's/.*\[\(.*\)\].*/\1/' "$thp")
pids=()
cleanup() {
  echo "$original" >"$thp"
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The dummy driver's configuration for one mode.
xorg_conf() {
  local mode=$1 modeline=$2
  cat <<CONF
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "D0"
  Driver "dummy"
  VideoRam 128000
EndSection
Section "Monitor"
  Identifier "M0"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "$mode" $modeline
EndSection
Section "Screen"
  Identifier "S0"
  Device "D0"
  Monitor "M0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "$mode"
  EndSubSection
EndSection
CONF
}
# 4K at a low refresh, as the dummy driver's clock allows.
declare -A modeline=(
  [1920x1080]="148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync"
  [3840x2160]="123.36 3840 3848 3856 3864 2160 2168 2176 2184"
)
declare -A display_of pid_of
servers=()
number=30
for size in 1920x1080 3840x2160; do
  Xvfb ":$number" -nolock -noreset -nolisten tcp +xinerama -screen 0 "${size}x24" 2>"$work/xvfb-$size.err" &
  pids+=($!)
  pid_of[Xvfb-$size]=$!
  display_of[Xvfb-$size]=:$number
  servers+=("Xvfb-$size")
  number=$((number + 1))
  if [ -x /usr/lib/xorg/Xorg ] && [ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ]; then
    xorg_conf "$size" "${modeline[$size]}" >"$work/xorg-$size.conf"
    /usr/lib/xorg/Xorg ":$number" -config "$work/xorg-$size.conf" -logfile "$work/xorg-$size.log" -noreset \
      -nolisten tcp -novtswitch -sharevts -keeptty -nolock 2>"$work/xorg-$size.err" &
    pids+=($!)
    pid_of[Xorg-$size]=$!
    display_of[Xorg-$size]=:$number
    servers+=("Xorg-$size")
    number=$((number + 1))
  fi
done
for server in "${servers[@]}"; do
  for _ in $(seq 100); do
    xdpyinfo -display "${display_of[$server]}" >/dev/null 2>&1 && break
    sleep 0.1
  done
  xsetroot -display "${display_of[$server]}" -solid '#204080'
  [[ $(xdpyinfo -display "${display_of[$server]}") == *"dimensions:    ${server#*-} pixels"* ]] ||
    { echo "capture_cost: $server is not ${server#*-}" >&2; exit 1; }
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %-6s %-10s %-7s %5s %9s %8s %9s %8s %9s\n' \
  setting server size build round "X ms" "X copies" "agent ms" "agent c." "memcpy ms"
results=$work/results
for setting in never advise; do
  echo "$setting" >"$thp"
  for round in $(seq "$rounds"); do
    for server in "${servers[@]}"; do
      size=${server#*-}
      for b in "${builds[@]}"; do
        read -r x agent copy _ < <("${tool[$b]}" "${display_of[$server]}" "${pid_of[$server]}" \
          "${size%x*}" "${size#*x}" "$cycles")
        line=$(awk -v s="$setting" -v v="${server%%-*}" -v z="$size" -v b="$b" -v r="$round" \
          -v x="$x" -v a="$agent" -v m="$copy" \
          'BEGIN { printf "%-7s %-6s %-10s %-7s %5s %9.2f %8.1f %9.2f %8.1f %9.3f", s, v, z, b, r, x, x / m, a, a / m, m }')
        echo "$line"
        echo "$line" >>"$results"
      done
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "medians over $rounds rounds of $cycles cycles (copies: the CPU time over one memcpy of the frame in the same run)"
printf '%-7s %-6s %-10s %-7s %9s %8s %9s %8s %9s\n' \
  setting server size build "X ms" "X copies" "agent ms" "agent c." "memcpy ms"
awk '{ key = $1 " " $2 " " $3 " " $4; if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
       for (i = 6; i <= 10; i++) v[key, i] = v[key, i] " " $i }
     END {
       for (k = 1; k <= n; k++) {
         split(order[k], f, " ")
         printf "%-7s %-6s %-10s %-7s", f[1], f[2], f[3], f[4]
         for (i = 6; i <= 10; i++) {
           c = split(substr(v[order[k], i], 2), xs, " ")
           for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (xs[b] + 0 < xs[a] + 0) { t = xs[a]; xs[a] = xs[b]; xs[b] = t }
           printf (i == 7 || i == 9) ? " %8.1f" : (i == 10 ? " %9.3f" : " %9.2f"), xs[int((c + 1) / 2)]
         }
         printf "\n"
       }
     }' "$results"
