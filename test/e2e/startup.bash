#!/usr/bin/env bash
# Options, exit statuses and the first metrics file.
# host: orv-7
source "$(dirname "$0")/lib.sh"

mkdir "$WORK/m"
target="$WORK/m/orv.prom"

# Every bad option: its message, the usage, status 2, nothing written.
while IFS='|' read -r args message; do
  rc=0
  # shellcheck disable=SC2086
  "$AGENT" $args -metrics_filename="$target" 2>"$WORK/err" || rc=$?
  expect_eq 2 "$rc" "exit status for [$args]"
  expect_eq "$message" "$(head -n 1 "$WORK/err")" "message for [$args]"
  expect_eq "Usage of $AGENT:" "$(sed -n 2p "$WORK/err")" "usage for [$args]"
  [ -z "$(ls -A "$WORK/m")" ] || fail "[$args] wrote a file"
done <<'CASES'
-foo|flag provided but not defined: -foo
--foo=1|flag provided but not defined: -foo
-poll_interval=abc|invalid value "abc" for flag -poll_interval: parse error
-poll_interval=30|invalid value "30" for flag -poll_interval: parse error
-poll_interval=0|invalid value "0" for flag -poll_interval: must be positive
-poll_interval=-1s|invalid value "-1s" for flag -poll_interval: must be positive
-poll_interval=-1.5h|invalid value "-1.5h" for flag -poll_interval: must be positive
-poll_interval=99999999999h|invalid value "99999999999h" for flag -poll_interval: parse error
CASES

for help in -h -help --help; do
  rc=0
  "$AGENT" "$help" 2>"$WORK/err" || rc=$?
  expect_eq 0 "$rc" "exit status for $help"
  grep -q -- '-poll_interval duration' "$WORK/err" || fail "$help: usage lacks -poll_interval"
done

# A running agent: a 1 s poll interval, a strict umask, trailing arguments
# that are ignored. The first file is empty (no gauge registered yet) and
# world-readable.
(umask 077; exec "$AGENT" -poll_interval=1s -metrics_filename="$target" extra -foo 2>"$WORK/err") &
agent=$!
wait_for 10 test -f "$target" || fail "no metrics file after 10 s: $(cat "$WORK/err")"
kill -0 "$agent" || fail "agent is not running"
expect_eq 644 "$(stat -c %a "$target")" "file mode"
left=$(find "$WORK/m" -mindepth 1 ! -name orv.prom)
[ -z "$left" ] || fail "temporary files left: $left"
kill "$agent"
