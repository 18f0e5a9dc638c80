# Helpers for whole-binary tests. Each test runs the real agent inside fresh
# namespaces (network, host name, mounts, process table), so it has its own
# port 8080, host name, /home and /opt, and touches nothing of the machine.
#
# Usage in a test script:  source lib.sh; sandbox HOST <<'SCRIPT' ... SCRIPT
# The script runs as root in the sandbox with $AGENT, $E2E_DIR and the
# functions below defined; its exit status is the test's.

set -euo pipefail
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export E2E_DIR

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: whole-binary tests need root for unshare" >&2
  exit 77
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

# private_x_sockets: a socket directory of the sandbox's own, so X servers
# of other tests cannot take or steal a display.
private_x_sockets() {
  if ! mountpoint -q /tmp/.X11-unix; then
    mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  fi
}

# start_xvfb GEOMETRY [COLOUR]: starts an Xvfb with XINERAMA on a free
# display and waits for it, in the sandbox's socket directory and with no
# lock file; sets $xvfb (its pid) and $display, and paints the root COLOUR.
start_xvfb() {
  private_x_sockets
  rm -f "$WORK/display"
  Xvfb -displayfd 3 -nolock -noreset -nolisten tcp +xinerama -screen 0 "$1" 3>"$WORK/display" 2>"$WORK/xvfb.err" &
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
start_xvfb_with_cookie() {
  private_x_sockets
  xauth -q -f "$2" remove "$1" 2>/dev/null || true
  xauth -q -f "$2" add "$1" . "$(mcookie)"
  Xvfb "$1" -auth "$2" -nolock -noreset -nolisten tcp -screen 0 640x480x24 2>>"$WORK/xvfb.err" &
  xvfb=$!
  wait_for 20 env XAUTHORITY="$2" xdpyinfo -display "$1" >/dev/null 2>&1 || fail "Xvfb $1: $(cat "$WORK/xvfb.err")"
  [ $# -lt 3 ] || XAUTHORITY="$2" xsetroot -display "$1" "${@:3}" || fail "xsetroot"
}

# gauge NAME FILE: the value of NAME in the metrics file FILE.
gauge() { sed -n "s/^$1 //p" "$2" 2>/dev/null; }

# above NAME FILE VALUE: NAME in FILE is a number above VALUE.
above() { awk -v v="$3" -v g="$(gauge "$1" "$2")" 'BEGIN { exit !(g != "" && g + 0 > v + 0) }'; }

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

# thp_settings: the settings of huge pages for shared memory to run under,
# into $settings: "current" (the machine's as it is) or, where this machine
# lets the setting be changed, "never" and "advise", the original restored
# on exit. set_thp SETTING applies one.
THP=/sys/kernel/mm/transparent_hugepage/shmem_enabled
thp_settings() {
  settings=(current)
  if [ -w "$THP" ]; then
    local original
    original=$(sed 's/.*\[\(.*\)\].*/\1/' "$THP")
    trap "echo $original >$THP" EXIT
    settings=(never advise)
  fi
}
set_thp() { [ "$1" = current ] || echo "$1" >"$THP"; }

# sandbox HOSTNAME: runs the script on standard input in fresh namespaces,
# with $WORK a private scratch folder.
sandbox() {
  local host=$1 body work rc=0
  body=$(cat)
  work=$(mktemp -d /tmp/orv-e2e.XXXXXX)
  HOST_NAME="$host" WORK="$work" BODY="$body" \
    unshare --net --uts --mount --pid --fork --mount-proc --propagation private \
    bash -c '
      set -euo pipefail
      ip link set lo up
      hostname "$HOST_NAME"
      mount -t tmpfs tmpfs /home && mkdir -p /home/orv-admin
      mount -t tmpfs tmpfs /opt && mkdir -p /opt/node_exporter/textfile_collector
      mount -t tmpfs tmpfs "$WORK"
      source "$E2E_DIR/lib.sh"
      eval "$BODY"
    ' || rc=$?
  rmdir "$work" 2>/dev/null || true
  return "$rc"
}
