#!/usr/bin/env bash
# The soak inside its sandbox (run by test/soak/run; lib.sh tells what a
# sandbox holds).
# shellcheck source=../e2e/lib.sh
source "$E2E_DIR/lib.sh"

T=$SOAK_SECONDS
warmup=$((T / 10 > 30 ? T / 10 : 30))
stop_at=$((T * 6 / 10))
kill_x_at=$((T * 9 / 10))
target=/opt/node_exporter/textfile_collector/orv.prom
pidfile=/home/orv-admin/tunnel.pid
start=$SECONDS
log() { printf '[%4ds] %s\n' $((SECONDS - start)) "$*"; }
at() { while [ $((SECONDS - start)) -lt "$1" ]; do sleep 1; done; }

# --- the box --------------------------------------------------------------
start_xvfb 1920x1080x24 '#204080'
export DISPLAY=$display

cp /bin/sleep "$WORK/cefclient"
cp /bin/sleep "$WORK/ssh"
# Disowned, so that their deaths are not reported as jobs.
start_tunnel() {
  "$WORK/ssh" 100000 &
  echo $! >"$pidfile"
  disown
}
start_player() {
  "$WORK/cefclient" 100000 &
  disown
}
start_tunnel
for _ in 1 2 3 4; do start_player; done

XAUTHORITY=/dev/null "$AGENT" -poll_interval=250ms -metrics_filename="$target" 2>"$WORK/agent.err" &
agent=$!
# Warm enough to count descriptors: the first capture cycle has run and the
# file holds all three gauges.
wait_for 30 grep -Eqs '^vaz_stuck_on_colour [1-9]' "$target" ||
  fail "no first capture: $(cat "$target" 2>/dev/null) / $(cat "$WORK/agent.err")"
fds() { find /proc/"$agent"/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
rss_now() { awk '/^VmRSS:/ {print $2}' /proc/"$agent"/status; }
# The least of three readings 0.3 s apart: a capture's pixel buffers live
# only for the capture, so one of them misses it.
rss_kib() {
  local a b c
  a=$(rss_now); sleep 0.3; b=$(rss_now); sleep 0.3; c=$(rss_now)
  printf '%s\n' "$a" "$b" "$c" | sort -n | head -1
}
fds_start=$(fds)
log "agent $agent up on $DISPLAY; $fds_start descriptors"

# --- the load ---------------------------------------------------------------
"$PROBE" hold 8080 "$SOAK_IDLE" >"$WORK/hold.out" 2>&1 &
hold=$!
wait_for 60 grep -q '^held=' "$WORK/hold.out" || fail "idle connections: $(cat "$WORK/hold.out")"
held=$(sed -n 's/^held=\([0-9]*\).*/\1/p' "$WORK/hold.out" | head -1)
log "$held idle kept-alive connections held"

nice -n 19 "$PROBE" read-file "$target" >"$WORK/reader.out" 2>"$WORK/reader.err" &
reader=$!
"$PROBE" slow 8080 >"$WORK/slow.out" 2>&1 &
slow=$!
load_seconds=$((T - (SECONDS - start) - 5))
SOAK_GZIP=0 wrk -t1 -c4 -d"${load_seconds}s" --timeout 5s -s "$SOAK_DIR/scrape.lua" http://127.0.0.1:8080/metrics \
  >"$WORK/wrk-plain.out" 2>&1 &
wrk_plain=$!
SOAK_GZIP=1 wrk -t1 -c4 -d"${load_seconds}s" --timeout 5s -s "$SOAK_DIR/scrape.lua" http://127.0.0.1:8080/metrics \
  >"$WORK/wrk-gzip.out" 2>&1 &
wrk_gzip=$!

# Players and the tunnel come and go: every 3 s one player is killed and
# 0 to 2 started (between 1 and 8 run), every 7 s the tunnel is killed and
# restarted under a new pid, and every 4th time left dead for a while.
(
  trap 'exit 0' TERM
  n=0
  while :; do
    sleep 1
    n=$((n + 1))
    if [ $((n % 3)) -eq 0 ]; then
      mapfile -t players < <(pgrep -x cefclient || true)
      if [ ${#players[@]} -gt 1 ]; then kill -KILL "${players[RANDOM % ${#players[@]}]}" 2>/dev/null || true; fi
      k=$((RANDOM % 3))
      [ $((${#players[@]} + k)) -le 9 ] || k=0
      for ((i = 0; i < k; i++)); do start_player; done
    fi
    if [ $((n % 7)) -eq 0 ]; then
      kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
      [ $((n % 28)) -eq 0 ] || start_tunnel
    fi
  done
) &
churn=$!

# Resident memory every 5 s.
(
  trap 'exit 0' TERM
  while :; do echo "$((SECONDS - start)) $(rss_now)"; sleep 5; done
) >"$WORK/rss" &
sampler=$!

at "$warmup"
rss_warm=$(rss_kib)
log "warm-up over: resident $rss_warm KiB, $(fds) descriptors"

at "$stop_at"
log "X server stopped for 12 s; resident $(rss_now) KiB"
kill -STOP "$xvfb"
sleep 12
kill -CONT "$xvfb"
log "X server resumed; resident $(rss_now) KiB"

at "$kill_x_at"
kill -KILL "$xvfb"
wait "$xvfb" 2>/dev/null || true
log "X server killed; resident $(rss_now) KiB"

# --- the end ------------------------------------------------------------------
wait "$wrk_plain" "$wrk_gzip" || true
rss_end=$(rss_kib)
log "load over: resident $rss_end KiB"
kill -TERM "$churn" "$sampler" "$reader" "$slow"
wait "$churn" "$sampler" "$reader" "$slow" 2>/dev/null || true

breaches=()
breach() { breaches+=("$*"); }

# Gauges against the process table, once the monitors have had their ticks.
players_now() { grep -ls '^[0-9]* (cefclient) [^Z]' /proc/[0-9]*/stat 2>/dev/null | wc -l; }
tunnel_now() { if [ -d "/proc/$(cat "$pidfile")" ]; then echo 1; else echo 0; fi; }
gauge() { curl -sf http://127.0.0.1:8080/metrics | sed -n "s/^$1 //p"; }
agree() { [ "$(gauge vaz_cefclient_processes)" = "$(players_now)" ] && [ "$(gauge vaz_ssh_tunnel_status)" = "$(tunnel_now)" ]; }
wait_for 10 agree ||
  breach "gauges disagree with the process table: players $(gauge vaz_cefclient_processes) vs $(players_now), tunnel $(gauge vaz_ssh_tunnel_status) vs $(tunnel_now)"
grep -q '^vaz_cefclient_processes ' "$target" || breach "the metrics file lacks the players' gauge"

# Descriptors, once the server has seen wrk's and the slow client's
# connections close.
settled() { [ $(($(fds) - held)) -le "$fds_start" ]; }
wait_for 15 settled || true
fds_end=$(fds)
settled || breach "descriptors: $fds_end at the end less $held held > $fds_start at the start"

kill -TERM "$hold"
wait "$hold" || true

rss_growth=$((rss_end - rss_warm))
[ "$rss_growth" -le 1024 ] || breach "resident memory grew by $rss_growth KiB after the warm-up"

segments() { awk 'NR > 1' /proc/sysvipc/shm; }
no_segments() { [ -z "$(segments)" ]; }
wait_for 10 no_segments || breach "segments left with the agent running: $(segments)"

kv() { sed -n "s/.*\b$2=\([0-9]*\).*/\1/p" "$1" | tail -1; }
for f in plain gzip; do
  out=$WORK/wrk-$f.out
  requests=$(kv "$out" requests)
  [ -n "$requests" ] || { breach "wrk ($f) gave no summary: $(cat "$out")"; continue; }
  failed=$(($(kv "$out" bad) + $(kv "$out" connect) + $(kv "$out" read) + $(kv "$out" write) + $(kv "$out" status) + $(kv "$out" timeout)))
  [ "$failed" -eq 0 ] || breach "$failed failed scrapes ($f): $(tail -1 "$out")"
  [ "$(kv "$out" max_latency_us)" -le 1000000 ] || breach "a scrape ($f) took $(kv "$out" max_latency_us) us"
  [ "$requests" -gt 0 ] || breach "no scrapes ($f)"
done
[ "$(kv "$WORK/hold.out" answered_at_end)" = "$held" ] || breach "held connections at the end: $(tail -1 "$WORK/hold.out")"
[[ "$(kv "$WORK/reader.out" partial)" = 0 && "$(kv "$WORK/reader.out" unparsable)" = 0 ]] ||
  breach "metrics-file reads: $(cat "$WORK/reader.out"); first bad: $(head -3 "$WORK/reader.err")"
[ "$(kv "$WORK/reader.out" missing)" = 0 ] || breach "the metrics file was missing: $(cat "$WORK/reader.out")"
[ "$(kv "$WORK/slow.out" answered)" = 0 ] || breach "a half-sent header was answered: $(cat "$WORK/slow.out")"

# Killed, the agent leaves no segment and no temporary file behind.
kill -KILL "$agent"
wait "$agent" 2>/dev/null || true
wait_for 10 no_segments || breach "segments left after the agent: $(segments)"
leftovers=$(find "$(dirname "$target")" -name 'orv.prom?*')
[ -z "$leftovers" ] || breach "temporary metrics files left: $leftovers"

{
  echo "soak: ${T}s, warm-up ${warmup}s, X stopped at ${stop_at}s for 12s, killed at ${kill_x_at}s"
  echo "memory:      resident $rss_warm KiB after warm-up, $rss_end KiB at the end (growth $rss_growth KiB, limit 1024);" \
    "max $(awk -v w="$warmup" '$1 >= w {if ($2 > m) m = $2} END {print m}' "$WORK/rss") KiB after warm-up"
  echo "descriptors: $fds_start at the start, $fds_end at the end with $held held connections"
  echo "scrapes:     plain $(tail -1 "$WORK/wrk-plain.out")"
  echo "             gzip  $(tail -1 "$WORK/wrk-gzip.out")"
  echo "idle conns:  $(tail -1 "$WORK/hold.out")"
  echo "slow client: $(cat "$WORK/slow.out")"
  echo "file reader: $(cat "$WORK/reader.out")"
  echo "gauges:      players $(sed -n 's/^vaz_cefclient_processes //p' "$target") (table $(players_now))," \
    "tunnel $(sed -n 's/^vaz_ssh_tunnel_status //p' "$target") (table $(tunnel_now))," \
    "stuck $(sed -n 's/^vaz_stuck_on_colour //p' "$target")"
  echo "agent log:   $(wc -l <"$WORK/agent.err") lines; capture failures $(grep -c 'Failed to capture' "$WORK/agent.err" || true)," \
    "tunnel misses $(grep -c 'SSH Tunnel pid found' "$WORK/agent.err" || true)"
  if [ ${#breaches[@]} -eq 0 ]; then
    echo "result:      PASS, no breach"
  else
    printf 'BREACH:      %s\n' "${breaches[@]}"
  fi
} | tee "$REPORT"
# What the report was made from, beside it.
for f in rss agent.err hold.out slow.out reader.out reader.err wrk-plain.out wrk-gzip.out xvfb.err; do
  cp "$WORK/$f" "$(dirname "$REPORT")/$f"
done
[ ${#breaches[@]} -eq 0 ]
