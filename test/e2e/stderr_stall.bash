#!/usr/bin/env bash
# Standard error a pipe that nobody reads (a stalled journald or log
# shipper), full from the start: lines are lost, but no thread waits for the
# pipe. Scrapes are answered after the HTTP thread has had to log accept
# errors, the tunnel monitor follows its process, the pipe stays blocking
# for the others that hold it, and once it is read again lines come whole.
# host: orv-7
# timeout: 90
source "$(dirname "$0")/lib.sh"

pidfile=/home/orv-admin/tunnel.pid
scrape() { curl -sf --max-time 2 http://127.0.0.1:8080/metrics; }
tunnel_up() { scrape | grep -qx 'vaz_ssh_tunnel_status 1'; }
# The pipe: this shell holds its reading end (4), never read until the end,
# and a writing end (5) whose open file description the agent's standard
# error shares. Filled up first, through a description of its own.
mkfifo "$WORK/err"
exec 4<>"$WORK/err"
exec 5>"$WORK/err"
dd if=/dev/zero of=/dev/fd/5 bs=4096 count=1024 oflag=nonblock 2>/dev/null || true

# No display and no pid file: both monitors log at once; a tick every 100 ms.
start_agent --shared-net --nofile=20 --stderr='&5' m GIN_MODE=debug -- -poll_interval=100ms -metrics_filename="$WORK/m/orv.prom"
serving m

# Out of descriptors: each accept fails and the HTTP thread logs it.
fds=()
for _ in $(seq 30); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080
  fds+=("$fd")
done
queued() { [ "$(ss -ltnH '( sport = :8080 )' | awk '{print $2}')" -gt 0 ]; }
wait_for 10 queued || fail "no connection waits to be accepted"
for fd in "${fds[@]}"; do exec {fd}<&-; done
wait_for 15 scrape >/dev/null || fail "no answer after the accept errors"

# The tunnel monitor still follows the process table.
sleep 1000 &
echo $! >"$pidfile"
wait_for 10 tunnel_up || fail "the tunnel monitor stopped: $(scrape)"

# Standard error is non-blocking for nobody but the agent's own writes.
flags=$(awk '/^flags:/ {print $2}' /proc/$$/fdinfo/5)
[ $((8#$flags & 8#4000)) -eq 0 ] || fail "the shared pipe was made non-blocking: flags $flags"

# Read again, the pipe gets whole lines.
dd if=/dev/fd/4 of=/dev/null bs=65536 iflag=nonblock 2>/dev/null || true
rm "$pidfile"
line=
for _ in $(seq 50); do
  IFS= read -r -t 5 -u 4 line || fail "no line once the pipe is read"
  [ "$line" != "Failed to open SSH pidfile" ] || break
done
expect_eq "Failed to open SSH pidfile" "$line" "a line once the pipe is read"
kill -0 "$agent" || fail "the agent has ended"
kill "$agent"
