#!/usr/bin/env bash
# One player of fleet_test.sh, run in its sandbox: host name orv-N, its own
# /home/orv-admin with a live tunnel, N % 3 + 1 player processes, a private
# textfile directory; box 3 has an X server showing one colour. Its logs go
# to LOGS/boxN.*.
#   fleet_box.bash N LOGS
source "$(dirname "$0")/lib.sh"

N=$1
log=$2/box$N
cp /bin/sleep "$WORK/cefclient" && cp /bin/sleep "$WORK/tunnel"
for _ in $(seq $((N % 3 + 1))); do "$WORK/cefclient" 600 & done
"$WORK/tunnel" 600 &
echo "$!" >/home/orv-admin/tunnel.pid
if [ "$N" = 3 ]; then
  start_xvfb 320x240x24 '#204080'
  export DISPLAY=$display XAUTHORITY=/dev/null
fi
prometheus-node-exporter --web.listen-address=:9100 --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory=/opt/node_exporter/textfile_collector 2>"$log.node" &
node=$!
GIN_MODE=release "$AGENT" -poll_interval=1s 2>"$log.agent" &
# The box lives as long as its node_exporter, whatever becomes of the agent.
wait "$node"
