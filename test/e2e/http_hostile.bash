#!/usr/bin/env bash
# Requests that once ended the agent or slipped a request past it: header
# fields and chunked trailers of 65,534 bytes and of 1 MiB, and
# Transfer-Encoding whose last coding is not chunked. Each is answered (200
# for a header within the 1 MiB bound, 431 past it, 400 for the codings,
# nothing for the request in the body) and closes its connection at most;
# the agent serves on.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"

url=http://127.0.0.1:8080
start_agent --shared-net a -- -metrics_filename="$WORK/a.prom"
serving a

# fill N: N bytes of "a".
fill() { head -c "$1" /dev/zero | tr '\0' a; }
field=$(fill 65534)
mib=$(fill $((1 << 20)))
chunked=$'POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n'
smuggled=$'GET /smuggled HTTP/1.1\r\n\r\n'

# request CASE: the bytes one connection sends.
request() {
  case $1 in
    'field value') printf 'GET /metrics HTTP/1.1\r\nConnection: close\r\nX: %s\r\n\r\n' "$field" ;;
    'field name') printf 'GET /metrics HTTP/1.1\r\nConnection: close\r\n%s: x\r\n\r\n' "$field" ;;
    '1 MiB field value') printf 'GET /metrics HTTP/1.1\r\nX: %s\r\n\r\n' "$mib" ;;
    '1 MiB field name') printf 'GET /metrics HTTP/1.1\r\n%s: x\r\n\r\n' "$mib" ;;
    'trailer') printf '%s0\r\nT: %s\r\n\r\n' "$chunked" "$field" ;;
    '1 MiB trailer') printf '%s0\r\nT: %s\r\n\r\n' "$chunked" "$mib" ;;
    'chunked, gzip') printf 'POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n%s' "$smuggled" ;;
    'identity') printf 'POST /metrics HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n%s' "$smuggled" ;;
  esac
}

# Each case: the status lines of every answer on its connection, which the
# agent then closes.
while IFS='|' read -r case want; do
  exec 3<>/dev/tcp/127.0.0.1/8080
  # A writer of its own: the agent may close before it has read everything.
  (request "$case" >&3) 2>/dev/null || true
  got=$(timeout 10 cat <&3 | tr -d '\r' | grep '^HTTP/' | tr '\n' ' ' || true)
  exec 3<&-
  expect_eq "$want" "$got" "$case"
  kill -0 "$agent" || fail "$case: the agent has ended"
done <<'CASES'
field value|HTTP/1.1 200 OK 
field name|HTTP/1.1 200 OK 
1 MiB field value|HTTP/1.1 431 Request Header Fields Too Large 
1 MiB field name|HTTP/1.1 431 Request Header Fields Too Large 
trailer|HTTP/1.1 200 OK 
1 MiB trailer|HTTP/1.1 200 OK 
chunked, gzip|HTTP/1.1 400 Bad Request 
identity|HTTP/1.1 400 Bad Request 
CASES

expect_eq 200 "$(curl -s -o /dev/null -w '%{http_code}' "$url/metrics")" "a scrape after them"
# Nothing but the display monitor's one entry and the X client's note of
# its cause (there is no display).
grep -v -e '"msg":"Failed to connect to X11"' -e '^X11: connect\.cpp:[0-9]*: DISPLAY is not set$' "$WORK/a/err" &&
  fail "the agent logged"
kill "$agent"
