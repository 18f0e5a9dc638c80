#!/usr/bin/env bash
# What hostile peers can make the agent hold: 64 MiB of chunk extension, of
# chunk-size digits and of trailer offered on one connection each leave its
# resident memory within 4 MiB of where it was, during and after; 200
# connections that each send a 1 MB header and never the body within 8 MiB
# while they wait and 4 MiB once they are gone; a burst of 200 large headers
# that never end within 4 MiB once the agent has closed them.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"
if [ -n "${SANITIZERS:-}" ]; then
  echo "SKIP: memory bounds do not hold for a build with $SANITIZERS" >&2
  exit 77
fi

start_agent --shared-net a -- -metrics_filename="$WORK/a.prom"
serving a

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$agent/status"; }
# The highest resident memory since the sampler started, in $WORK/peak:
# a sample every 50 ms, the pace of a sampler rather than a wait.
start_sampler() {
  rss >"$WORK/peak"
  (
    peak=0
    while :; do
      now=$(rss)
      if [ "$now" -gt "$peak" ]; then peak=$now; echo "$peak" >"$WORK/peak"; fi
      sleep 0.05
    done
  ) &
  sampler=$!
}
stop_sampler() { kill "$sampler"; wait "$sampler" || true; }
connections() { ss -tnH state established '( sport = :8080 )' | wc -l; }
no_connections() { [ "$(connections)" -eq 0 ]; }
# check WHAT BEFORE DURING AFTER DURING_BOUND: kB figures; the bounds are
# over BEFORE (AFTER's is 4 MiB).
check() {
  echo "$1: resident $2 kB before, $3 kB at most during, $4 kB after"
  kill -0 "$agent" || fail "$1: the agent has ended"
  [ -z "$5" ] || [ "$3" -le $(($2 + $5)) ] || fail "$1: $3 kB during, over $2 + $5 kB"
  [ "$4" -le $(($2 + 4096)) ] || fail "$1: $4 kB after, over $2 + 4096 kB"
}

# Chunked framing: after the header is answered, 64 MiB of one framing
# element, as far as the agent takes it.
offer() {
  exec 3<>/dev/tcp/127.0.0.1/8080
  printf 'POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n' >&3
  IFS= read -r -t 10 -u 3 status || status=none
  expect_eq "HTTP/1.1 200 OK" "${status%$'\r'}" "answer before the $1"
  # A writer of its own: the agent closes long before the end.
  ({ printf '%b' "$2"; head -c $((64 << 20)) /dev/zero | tr '\0' "$3"; } >&3) 2>/dev/null || true
  exec 3<&-
}
before=$(rss)
start_sampler
offer "chunk extension" '1;e=' a
offer "size digits" '' 0
offer "trailer" '0\r\nT: ' a
stop_sampler
wait_for 10 no_connections || fail "connections left: $(connections)"
check "64 MiB of framing" "$before" "$(cat "$WORK/peak")" "$(rss)" 4096

# Parked bodies: a header of about 1 MB (fields of 62,000 bytes) that asks
# for a body, answered, and then nothing.
{
  printf 'POST /metrics HTTP/1.1\r\nContent-Length: 10\r\n'
  for i in $(seq 10 25); do printf 'X-%s: %s\r\n' "$i" "$(head -c 62000 /dev/zero | tr '\0' a)"; done
  printf '\r\n'
} >"$WORK/header"
before=$(rss)
parked=()
for _ in $(seq 200); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080
  cat "$WORK/header" >&"$fd"
  IFS= read -r -t 10 -u "$fd" status || status=none
  expect_eq "HTTP/1.1 200 OK" "${status%$'\r'}" "answer to a parked body's header"
  parked+=("$fd")
done
during=$(rss)
for fd in "${parked[@]}"; do exec {fd}<&-; done
wait_for 10 no_connections || fail "connections left: $(connections)"
check "200 parked bodies" "$before" "$during" "$(rss)" 8192

# A burst of headers near the bound that never end: held until the header
# timeout closes them, then given back.
head -c 930000 "$WORK/header" >"$WORK/part"
before=$(rss)
start_sampler
burst=()
for _ in $(seq 200); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080
  cat "$WORK/part" 1>&"$fd" 2>/dev/null || true
  burst+=("$fd")
done
wait_for 20 no_connections || fail "connections left: $(connections): $(ss -tnH "( sport = :8080 )" | awk "{print \$1}" | sort | uniq -c | tr "\n" " "); $(find "/proc/$agent/fd" -mindepth 1 | wc -l) fds"
stop_sampler
for fd in "${burst[@]}"; do exec {fd}<&-; done
check "a burst of 200 unended headers" "$before" "$(cat "$WORK/peak")" "$(rss)" ""
kill "$agent"
