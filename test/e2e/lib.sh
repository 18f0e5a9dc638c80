# shellcheck shell=bash
# Helpers for whole-binary tests. Each test runs the real agent inside fresh
# namespaces (network, host name, mounts, process table), so it has its own
# port 8080, host name, /home and /opt, and touches nothing of the machine.
#
# A test is one file here, NAME.bash, the body: a plain script that says in
# its first comment what the test shows, then names its sandbox and limits
# in header lines:
#   # host: orv-7       the sandbox's host name (a body without this line
#                       is no test of its own)
#   # ipc: private      System V IPC of the sandbox's own (optional)
#   # timeout: 150      ctest's limit in seconds (default 180)
#   # label: deploy     ctest's label (default e2e; deploy for what is
#                       shipped around the agent, left out of the sanitizer
#                       runs)
# and goes on with `source "$(dirname "$0")/lib.sh"`. ctest runs it as
# e2e_NAME through `run`, as root in its sandbox; its exit status is the
# test's (77: skipped). By hand, as root, with the build's paths (see
# CMakeLists.txt): AGENT=... test/e2e/run test/e2e/NAME.bash; `bash -x
# test/e2e/run ...` traces the body too. A test that starts several
# sandboxes, or builds something first, has a runner NAME_test.sh instead,
# read for the same lines, that sources this file and calls `sandbox`
# itself; its bodies have no host line. Every file passes shellcheck as it
# is.
#
# In a body: $AGENT (the agent binary), $TEXTFILE_WRITER, $KILL_AT_SEGMENT
# and $SCRIPTED_X_SERVER (helper programs), $SANITIZERS and $KEEP (the
# build's folder; both set by CMake), $E2E_DIR (this folder), $HOST_NAME,
# $WORK (a private scratch folder on a tmpfs of its own), a tmpfs at /home
# with /home/orv-admin and at /opt with /opt/node_exporter/textfile_collector
# (the checkout, the build and $WORK stay where they are, also when they
# lie under /home or /opt: see private_dir), loopback up; and the functions
# below: fail, wait_for, expect_eq, start_agent, serving, private_x_sockets,
# start_xvfb, start_xvfb_with_cookie, private_dir, private_tmp, paint,
# gauge, above, judged, entries, debug_file, guide_block, thp_settings and
# set_thp, and sandbox itself (a sandbox in a sandbox).

set -euo pipefail
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export E2E_DIR

if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: whole-binary tests run the agent in namespaces of their own and need root: sudo make test" >&2
  exit 1
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for SECONDS CMD...: polls CMD until it succeeds or the time is up.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# expect_eq WANT GOT [WHAT]
expect_eq() {
  [ "$1" == "$2" ] || fail "${3:-value}: want [$1], got [$2]"
}

# start_agent [--shared-net] [--nofile=N] [--stderr=TARGET] NAME [VAR=VALUE...] [-- ARG...]:
# starts the agent in the background (pid $! and $agent) with no DISPLAY,
# XAUTHORITY=/dev/null, GIN_MODE=release and then the VARs (DISPLAY=:N;
# GIN_MODE=debug for the development preset). It runs in a network
# namespace of its own, so that several serve port 8080 side by side; with
# --shared-net in the sandbox's, where the body reaches it at
# http://127.0.0.1:8080. --nofile=N: at most N open files. Its options are
# the ARGs, by default -poll_interval=1s -metrics_filename=$WORK/NAME/orv.prom;
# its standard error $WORK/NAME/err, or TARGET: a file, &N (the body's
# descriptor N) or - (closed).
# shellcheck disable=SC2034  # agent is the caller's
start_agent() {
  local net=(unshare --net --) limit=() err=
  while [[ $1 == --* ]]; do
    case $1 in
      --shared-net) net=() ;;
      --nofile=*) limit=(prlimit "--nofile=${1#*=}:${1#*=}") ;;
      --stderr=*) err=${1#*=} ;;
      *) fail "start_agent: unknown option $1" ;;
    esac
    shift
  done
  local name=$1 vars=() args
  shift
  while [[ $# -gt 0 && $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do vars+=("$1"); shift; done
  args=(-poll_interval=1s -metrics_filename="$WORK/$name/orv.prom")
  if [ "${1:-}" = -- ]; then args=("${@:2}"); elif [ $# -gt 0 ]; then fail "start_agent: $1 is no VAR=VALUE"; fi
  mkdir -p "$WORK/$name"
  local cmd=(env -u DISPLAY XAUTHORITY=/dev/null GIN_MODE=release "${vars[@]}" "${net[@]}" "${limit[@]}" "$AGENT"
    "${args[@]}")
  case ${err:-$WORK/$name/err} in
    -) "${cmd[@]}" 2>&- & ;;
    '&'*) "${cmd[@]}" 2>&"${err#&}" & ;;
    *) "${cmd[@]}" 2>"${err:-$WORK/$name/err}" & ;;
  esac
  agent=$!
}

# serving NAME: waits until the agent started as NAME (with --shared-net)
# answers http://127.0.0.1:8080/metrics, or fails with its standard error.
serving() {
  wait_for 10 curl -sf -o /dev/null http://127.0.0.1:8080/metrics ||
    fail "$1: the agent does not answer /metrics: $(cat "$WORK/$1/err" 2>/dev/null)"
}

# kept: what a sandbox leaves where it is when it hides the folder that
# holds it (a user's home under /home, /opt, /tmp...): this checkout, the
# folder of $AGENT, $WORK, and the folders in $KEEP (separated by colons:
# a build's folder, say); each as named and, where a symbolic link leads
# elsewhere, where it lies, one a line.
kept() {
  local path extra=()
  IFS=: read -ra extra <<<"${KEEP:-}"
  for path in "$E2E_DIR/../.." "${AGENT:+$(dirname "$AGENT")}" "$WORK" "${extra[@]}"; do
    [ -n "$path" ] || continue
    realpath -ms -- "$path"
    realpath -m -- "$path"
  done
}

# private_dir DIR: a tmpfs of the sandbox's own over DIR, in which what the
# sandbox keeps (kept) stays where it is: each is opened before the tmpfs
# hides it and bound from its descriptor after.
private_dir() {
  local dir=$1 path outer fd kept=() fds=() i
  while IFS= read -r path; do
    [[ $path == "$dir"/?* && -d $path ]] || continue
    for outer in "${kept[@]}"; do [[ $path != "$outer"/* ]] || continue 2; done
    exec {fd}<"$path"
    kept+=("$path")
    fds+=("$fd")
  done < <(kept | LC_ALL=C sort -u)
  mount -t tmpfs -o mode=1777 tmpfs "$dir"
  for i in "${!kept[@]}"; do
    fd=${fds[i]}
    mkdir -p "${kept[i]}"
    mount --no-canonicalize --rbind "/proc/self/fd/$fd" "${kept[i]}"
    exec {fd}<&-
  done
}

# private_tmp: a /tmp of the sandbox's own, for X servers that leave lock
# files there.
private_tmp() { private_dir /tmp; }

# private_x_sockets: a socket directory of the sandbox's own, so X servers
# of other tests cannot take or steal a display.
private_x_sockets() {
  if ! mountpoint -q /tmp/.X11-unix; then
    mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  fi
}

# start_xvfb GEOMETRY [COLOUR]: starts an Xvfb (XINERAMA is on by default)
# on a free display and waits for it, in the sandbox's socket directory and
# with no lock file; sets $xvfb (its pid) and $display, and paints the root
# COLOUR.
# shellcheck disable=SC2034  # xvfb and display are the caller's
start_xvfb() {
  private_x_sockets
  rm -f "$WORK/display"
  Xvfb -displayfd 3 -nolock -noreset -nolisten tcp -screen 0 "$1" 3>"$WORK/display" 2>"$WORK/xvfb.err" &
  xvfb=$!
  wait_for 20 grep -qs . "$WORK/display" || fail "Xvfb did not start: $(cat "$WORK/xvfb.err")"
  display=":$(cat "$WORK/display")"
  [ -z "${2:-}" ] || xsetroot -display "$display" -solid "$2" || fail "xsetroot"
}

# start_xvfb_with_cookie DISPLAY AUTH [XSETROOT-ARG...]: as a display
# manager starts its X server: a new cookie for DISPLAY (":N") in the
# authority file AUTH, then an Xvfb on DISPLAY that lets in only that
# cookie; waits until it answers, sets $xvfb and paints the root with
# xsetroot's arguments (-solid COLOUR, -mod X Y).
# shellcheck disable=SC2034  # xvfb is the caller's
start_xvfb_with_cookie() {
  private_x_sockets
  # xauth says "file AUTH does not exist" when it is to make it.
  [ -e "$2" ] || install -m 600 /dev/null "$2"
  xauth -q -f "$2" remove "$1"
  xauth -q -f "$2" add "$1" . "$(mcookie)"
  Xvfb "$1" -auth "$2" -nolock -noreset -nolisten tcp -screen 0 640x480x24 2>>"$WORK/xvfb.err" &
  xvfb=$!
  wait_for 20 env XAUTHORITY="$2" xdpyinfo -display "$1" >/dev/null 2>&1 || fail "Xvfb $1: $(cat "$WORK/xvfb.err")"
  [ $# -lt 3 ] || XAUTHORITY="$2" xsetroot -display "$1" "${@:3}" || fail "xsetroot"
}

# paint [--changing] DISPLAY X Y WIDTH HEIGHT COLOUR...: shows a window of
# one colour, or of stripes of the colours (#rrggbb), at that rectangle of
# DISPLAY's root until `kill $painter`; waits until it is shown. With
# --changing the picture changes every second (paint.py).
# shellcheck disable=SC2034  # painter is the caller's
paint() {
  local shown
  shown=$(mktemp -p "$WORK")
  /usr/bin/python3 "$E2E_DIR/paint.py" "$@" >"$shown" 2>&1 &
  painter=$!
  wait_for 20 grep -qx shown "$shown" || fail "paint $*: $(cat "$shown")"
}

# gauge NAME FILE: the value of NAME in the metrics file FILE.
gauge() { sed -n "s/^$1 //p" "$2" 2>/dev/null; }

# above NAME FILE VALUE: NAME in FILE is a number above VALUE.
above() { awk -v v="$3" -v g="$(gauge "$1" "$2")" 'BEGIN { exit !(g != "" && g + 0 > v + 0) }'; }

# judged FILE [N]: waits until the agent writing the metrics file FILE has
# judged N more cycles (default 1): its last-check gauge moved N times.
judged() {
  local i t
  for ((i = 0; i < ${2:-1}; i++)); do
    t=$(gauge vaz_display_last_check_timestamp_seconds "$1")
    wait_for 30 above vaz_display_last_check_timestamp_seconds "$1" "${t:-0}" || return 1
  done
}

# entries FILE LEVEL [MESSAGE]: how many production entries of the display
# monitor at LEVEL (with MESSAGE) FILE holds.
entries() {
  grep -c "^{\"level\":\"$2\",\"ts\":[0-9.]*,\"logger\":\"monitoring/displays\",.*\"msg\":\"${3:-}" "$1" || true
}

# debug_file ELF: where a -dbgsym package puts the debug file of ELF, by
# its build id; fails when ELF has none.
debug_file() {
  local id
  id=$(readelf -n "$1" | sed -n 's/^ *Build ID: //p')
  [ ${#id} -gt 2 ] || fail "no build id in $1"
  echo "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
}

# guide_block FILE HEADING [N]: the Nth (default 1) ```sh block of the
# section "## HEADING" of the Markdown file FILE (the operators' guide), as
# written, to run as an operator pastes it: `bash -c "$(guide_block ...)"`.
guide_block() {
  local block
  block=$(awk -v heading="## $2" -v n="${3:-1}" '
    /^```/ {
      if (fence) { fence = 0; if (take) exit; next }
      fence = 1
      take = section && $0 == "```sh" && ++count == n
      next
    }
    fence { if (take) print; next }
    /^## / { section = $0 == heading }' "$1")
  [ -n "$block" ] || fail "no sh block ${3:-1} under \"## $2\" in $1"
  printf '%s\n' "$block"
}

# thp_settings: the settings of huge pages for shared memory to run under,
# into $settings: "current" (the machine's as it is) or, where this machine
# lets the setting be changed, "never" and "advise", the original restored
# on exit. set_thp SETTING applies one.
THP=/sys/kernel/mm/transparent_hugepage/shmem_enabled
# shellcheck disable=SC2034  # settings is the caller's
thp_settings() {
  settings=(current)
  if [ -w "$THP" ]; then
    thp_original=$(sed 's/.*\[\(.*\)\].*/\1/' "$THP")
    trap 'echo "$thp_original" >"$THP"' EXIT
    settings=(never advise)
  fi
}
set_thp() { [ "$1" = current ] || echo "$1" >"$THP"; }

# sandbox [--ipc] [--netns NAME] HOST FILE [ARG...]: runs `bash FILE ARG...`
# in fresh namespaces for network, host name HOST, mounts and the process
# table (FILE is pid 1), with --ipc for System V IPC too; --netns NAME
# takes the network namespace NAME of `ip netns add` instead of a fresh
# one. $WORK is a scratch folder under $TMPDIR (default /tmp), on a tmpfs
# of the sandbox's own, empty and removed when FILE ends. Returns FILE's
# exit status.
sandbox() {
  local unshare=(unshare --uts --mount --pid --fork --mount-proc --propagation private) net=(--net)
  while [[ $1 == --* ]]; do
    case $1 in
      --ipc) unshare+=(--ipc) ;;
      --netns) net=(); unshare=(ip netns exec "$2" "${unshare[@]}"); shift ;;
      *) fail "sandbox: unknown option $1" ;;
    esac
    shift
  done
  local host=$1 file=$2 work bash=(bash) rc=0
  shift 2
  [[ $- != *x* ]] || bash+=(-x)
  work=$(mktemp -d -t orv-e2e.XXXXXX)
  # shellcheck disable=SC2016  # expanded inside the sandbox
  HOST_NAME=$host WORK=$work "${unshare[@]}" "${net[@]}" \
    "${bash[@]}" -c 'source "$E2E_DIR/lib.sh"; sandbox_inside; exec "$@"' sandbox "${bash[@]}" "$file" "$@" ||
    rc=$?
  rmdir "$work" 2>/dev/null || true
  return "$rc"
}

# sandbox_inside: sandbox's set-up inside the namespaces.
sandbox_inside() {
  ip link set lo up
  hostname "$HOST_NAME"
  private_dir /home && mkdir -p /home/orv-admin
  private_dir /opt && mkdir -p /opt/node_exporter/textfile_collector
  # An X server compiles its keymap into /var/lib/xkb/server-N.xkm, named by
  # its display number alone: servers of other sandboxes on the same number
  # (every box of the fleet is on :5) would remove and overwrite each
  # other's file while they start ("XKB: Failed to compile keymap").
  [ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb
  mount -t tmpfs tmpfs "$WORK"
}
