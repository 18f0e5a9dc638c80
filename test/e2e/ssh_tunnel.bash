#!/usr/bin/env bash
# The SSH tunnel monitor on a host that is no player: no pid file, a live
# tunnel; a directory, a FIFO kept full of the live pid by a writer, a link
# to /dev/urandom and 64 MiB of empty lines in the pid file's place, each
# a missing file with a few lines a tick, the gauge right again a tick
# after the file is fixed; a killed and reaped tunnel, and one that is
# killed but left a zombie.
# host: orvx-1
# timeout: 120
source "$(dirname "$0")/lib.sh"

target=/opt/node_exporter/textfile_collector/orv.prom
pidfile=/home/orv-admin/tunnel.pid
status_is() { grep -qx "vaz_ssh_tunnel_status $1" "$target" 2>/dev/null; }
show() { echo "file: $(cat "$target" 2>&1); log: $(tail -n 5 "$WORK/p/err")"; }

start_agent --shared-net p GIN_MODE=debug -- -poll_interval=200ms
wait_for 10 grep -qx 'Failed to open SSH pidfile' "$WORK/p/err" || fail "no pid file, but: $(show)"
wait_for 10 status_is 0 || fail "no pid file: $(show)"

# The name holds "(" and ")", as the kernel's stat record then shows it.
program="$WORK/ssh (tunnel)"
cp /bin/sleep "$program"
"$program" 600 &
tunnel=$!
printf '  %s \n' "$tunnel" >"$pidfile.new" && mv "$pidfile.new" "$pidfile"
wait_for 10 status_is 1 || fail "live tunnel $tunnel: $(show)"
scraped=$(curl -s http://127.0.0.1:8080/metrics)
grep -qx 'vaz_ssh_tunnel_status 1' <<<"$scraped" || fail "/metrics: $scraped"

# Whatever stands in the pid file's place counts as a missing file, with a
# line that names it (the FIFO's writer keeps it full of the live pid);
# fixed, the file is read again at the next tick.
fixed() {
  rm -rf "$pidfile"
  echo "$tunnel" >"$pidfile.new" && mv "$pidfile.new" "$pidfile"
  wait_for 5 status_is 1 || fail "fixed after $1: $(show)"
}
refused() {
  wait_for 10 grep -qx "SSH pidfile not read: $pidfile is $1, not a regular file" "$WORK/p/err" || fail "$1: $(show)"
  wait_for 10 status_is 0 || fail "$1: $(show)"
  fixed "$1"
}
rm "$pidfile" && mkdir "$pidfile"
refused "a directory"
rm "$pidfile" && mkfifo "$pidfile"
exec 3<>"$pidfile"
yes "$tunnel" >&3 &
writer=$!
refused "a FIFO"
kill "$writer"
exec 3>&-
ln -sfn /dev/urandom "$pidfile"
refused "a character device"

# 64 MiB of empty lines: a tick reads the first 1000 and logs three of their
# failures, how many more failed and that the rest was not read.
head -c 64M /dev/zero | tr '\0' '\n' >"$pidfile.new" && mv "$pidfile.new" "$pidfile"
wait_for 10 status_is 0 || fail "empty lines: $(show)"
wait_for 10 grep -qx 'SSH pidfile: 997 more lines failed this tick (not logged)' "$WORK/p/err" || fail "empty lines: $(show)"
ticks=$(grep -c '^SSH pidfile holds more than 1000 lines: the lines after its first 1000 are not read$' "$WORK/p/err")
failures=$(grep -c '^Failed to parse  as pid$' "$WORK/p/err")
if [ "$ticks" -eq 0 ] || [ "$failures" -gt $((3 * ticks + 3)) ]; then fail "$failures failures logged in $ticks ticks"; fi
fixed "empty lines"

kill "$tunnel"
wait "$tunnel" || true
wait_for 10 status_is 0 || fail "killed tunnel: $(show)"
grep -qx 'SSH Tunnel pid found, but no process with that pid' "$WORK/p/err" || fail "no 'no process' line: $(show)"

# A tunnel under a parent that never reaps it; killed, it stays a zombie.
bash -c '"$1" 600 & echo "$!" >"$2.new" && mv "$2.new" "$2"; exec sleep 600' _ "$program" "$pidfile" &
wait_for 10 status_is 1 || fail "second tunnel: $(show)"
zombie=$(cat "$pidfile")
kill "$zombie"
wait_for 10 grep -q ') Z ' "/proc/$zombie/stat" || fail "tunnel $zombie is no zombie"
wait_for 10 status_is 0 || fail "zombie tunnel: $(show)"
