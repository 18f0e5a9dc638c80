#!/usr/bin/env bash
# A stripped agent writes the same stack trace as the unstripped one when its
# debug file is where a -dbgsym package puts it (by build id) or where its
# debug link names it; with no debug file at all its entries still carry a
# trace whose first frame is the caller in the display monitor's source.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"

# trace_of BINARY: the "stacktrace" member, still JSON-escaped, of the
# production entry about the missing display.
trace_of() {
  local err trace
  # A file of this run's own: the agent starts in the background, and a
  # shared one could still show an earlier run's entry.
  err=$(mktemp -p "$WORK" err.XXXXXX)
  AGENT=$1 start_agent --stderr="$err" trace -- -metrics_filename="$WORK/orv.prom"
  wait_for 20 grep -q 'Failed to connect to X11' "$err" || fail "$1: no entry: $(cat "$err")"
  kill "$agent"
  wait "$agent" || true
  trace=$(sed -nE '/Failed to connect to X11/ s/.*"stacktrace":"(([^"\\]|\\.)*)".*/\1/p' "$err")
  [ -n "$trace" ] || fail "$1: no stack trace: $(cat "$err")"
  printf '%s' "$trace"
}

want=$(trace_of "$AGENT")
[[ "$want" == *'\n\t/'*'/pkg/monitoring/displays/detect.cpp:'* ]] || fail "unstripped trace: $want"

# The -dbgsym layout on a tmpfs of the sandbox's own. A machine without
# /usr/lib/debug gets one in the sandbox from an overlay over /usr/lib.
if [ ! -d /usr/lib/debug ]; then
  mkdir "$WORK/upper" "$WORK/overlay-work"
  mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$WORK/upper,workdir=$WORK/overlay-work" /usr/lib
  mkdir /usr/lib/debug
fi
mount -t tmpfs tmpfs /usr/lib/debug
by_id=$(debug_file "$AGENT")
mkdir -p "$(dirname "$by_id")"
objcopy --only-keep-debug "$AGENT" "$by_id"
objcopy --strip-all "$AGENT" "$WORK/agent"
if readelf -S "$WORK/agent" | grep -Eq '\.debug_info|\.symtab'; then fail "not stripped"; fi

expect_eq "$want" "$(trace_of "$WORK/agent")" "trace with the debug file found by build id"

# Found by its debug link beside the binary, with nothing under the build id.
mkdir "$WORK/linked"
mv "$by_id" "$WORK/linked/agent.debug"
objcopy --strip-all --add-gnu-debuglink="$WORK/linked/agent.debug" "$AGENT" "$WORK/linked/agent"
expect_eq "$want" "$(trace_of "$WORK/linked/agent")" "trace with the debug file found by debug link"

# No debug file anywhere: the caller's position alone, from the source.
rm "$WORK/linked/agent.debug"
got=$(trace_of "$WORK/agent")
first_function=${got%%'\n\t'*}
rest=${got#*'\n\t'}
first_place=${rest%%'\n'*}
[[ "$first_function" == *'orv::displays::DisplayWatch::connect('* ]] || fail "first frame's function: $got"
want_place=${want#*'\n\t'}
want_place=${want_place%%'\n'*}
expect_eq "$want_place" "$first_place" "first frame's place without debug information"
