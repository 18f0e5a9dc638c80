#!/usr/bin/env bash
# The HTTP endpoint of the real agent: paths, methods, gzip, the header
# timeout, idle keep-alive, accept back-off and a port already in use.
# host: orv-http
# timeout: 120
source "$(dirname "$0")/lib.sh"

url=http://127.0.0.1:8080

# read_response FD: reads one response from FD, prints its status line.
read_response() {
  local status line len=0
  IFS= read -r -t 10 -u "$1" status || return 1
  while IFS= read -r -t 10 -u "$1" line; do
    line=${line%$'\r'}
    [ -n "$line" ] || break
    case "${line,,}" in content-length:*) len=${line#*: } ;; esac
  done
  [ "$len" -eq 0 ] || read -r -N "$len" -t 10 -u "$1" _
  echo "${status%$'\r'}"
}

start_agent --shared-net a GIN_MODE=debug -- -metrics_filename="$WORK/a.prom"
serving a

# A second agent finds the port taken: status 2 at once, the reason, no file.
rc=0
timeout 5 "$AGENT" -metrics_filename="$WORK/b.prom" 2>"$WORK/err2" || rc=$?
expect_eq 2 "$rc" "second agent's exit status"
# (Its display monitor may log too, before or after.)
grep -qxF "listen tcp :8080: bind: address already in use" "$WORK/err2" || fail "second agent's error: $(cat "$WORK/err2")"
[ ! -e "$WORK/b.prom" ] || fail "second agent wrote its file"

# Paths and methods.
while read -r method path want; do
  got=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" "$url$path")
  expect_eq "$want" "$got" "$method $path"
done <<'CASES'
GET /metrics 200
POST /metrics 200
GET /metrics?x=1 200
GET /debug/vars 200
GET /metrics/ 404
GET / 404
GET /debug 404
CASES
expect_eq "404 page not found" "$(curl -s "$url/nope")" "404 body"
curl -s "$url/debug/vars" >"$WORK/vars"
expect_eq "{" "$(sed -n 1p "$WORK/vars")" "/debug/vars line 1"
expect_eq "\"cmdline\": [\"$AGENT\",\"-metrics_filename=$WORK/a.prom\"]," "$(sed -n 2p "$WORK/vars")" "/debug/vars line 2"

# gzip: curl --compressed gets the text curl without it gets; promtool
# accepts it.
curl -s "$url/metrics" >"$WORK/plain"
curl -s --compressed "$url/metrics" -D "$WORK/headers" >"$WORK/unzipped"
grep -qi '^Content-Encoding: gzip' "$WORK/headers" || fail "no gzip: $(cat "$WORK/headers")"
cmp "$WORK/plain" "$WORK/unzipped" || fail "gzip body differs"
promtool check metrics <"$WORK/plain" || fail "promtool rejects: $(cat "$WORK/plain")"

# Half a header, then nothing: closed without an answer after about 3 s.
exec 3<>/dev/tcp/127.0.0.1/8080
printf 'GET /metrics HTTP/1.1\r\nHost:' >&3
start=$(date +%s%N)
answer=$(timeout 10 cat <&3 || true)
elapsed=$((($(date +%s%N) - start) / 1000000))
exec 3<&-
expect_eq "" "$answer" "answer to half a header"
((elapsed >= 2500 && elapsed <= 6000)) || fail "half a header closed after ${elapsed}ms"

# An idle kept-alive connection still serves after 5 s.
exec 4<>/dev/tcp/127.0.0.1/8080
printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >&4
expect_eq "HTTP/1.1 200 OK" "$(read_response 4)" "first response"
sleep 5  # idle on purpose
# The server probes the idle peer with TCP keep-alive (so a peer gone
# without a word is found out) and keeps the connection.
ss -tnoH state established '( sport = :8080 )' | grep -q 'timer:(keepalive' ||
  fail "no keep-alive probes on the server's side: $(ss -tnoH state established)"
printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >&4
expect_eq "HTTP/1.1 200 OK" "$(read_response 4)" "response after 5 s idle"
exec 4<&-

# A body is not waited for: curl, which asks for "100 Continue" before a
# large body, gets its answer instead (told to wait 30 s for a 100, it
# would give up at its 10 s limit without one).
head -c 2000000 /dev/zero >"$WORK/body"
got=$(curl -s -o /dev/null -w '%{http_code}' --expect100-timeout 30 --max-time 10 --data-binary @"$WORK/body" \
  "$url/metrics" || true)
expect_eq 200 "$got" "POST with a 2 MB body"
kill "$agent"
wait "$agent" || true

# Out of descriptors: accepting backs off and logs, then recovers.
start_agent --shared-net --nofile=20 c GIN_MODE=debug -- -metrics_filename="$WORK/c.prom"
serving c
fds=()
for _ in $(seq 30); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080
  fds+=("$fd")
done
line='http: Accept error: accept tcp [::]:8080: too many open files; retrying in'
wait_for 10 grep -qF "$line 10ms" "$WORK/c/err" || fail "no back-off lines: $(tail -n 5 "$WORK/c/err")"
grep -qF "$line 5ms" "$WORK/c/err" || fail "no first back-off line"
for fd in "${fds[@]}"; do exec {fd}<&-; done
wait_for 10 curl -sf -o /dev/null "$url/metrics" || fail "no recovery: $(tail -n 3 "$WORK/c/err")"
kill "$agent"
