#!/usr/bin/env bash
# Fleet rehearsal: thirteen players, each an agent with a node_exporter and
# an X server beside it in network, host-name, mount and process namespaces
# of its own, on a bridge inside one outer network namespace that has no
# other interface and no route, so no packet leaves the machine. A real
# Prometheus runs the sample scrape configuration (file-based discovery) and
# the shipped alert rules, with their `for` durations, the metrics file's age
# limit and the unwatched screen's limit shortened in its copy. Box 3's
# screen is one colour; box 11's agent starts 5 s before its X server, and
# box 12's X server is killed and started again with a new cookie under its
# agent, both then one colour; box 13's X server goes away for good; box 5's
# tunnel is killed, box 7's agent is killed: exactly the alerts for those
# findings fire, each for that box alone, and the healthy boxes stay silent.
# label: deploy
# timeout: 300
source "$(dirname "$0")/lib.sh"

BOXES=13
work=$(mktemp -d /tmp/orv-fleet.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One player: host name orv-N, its own /home/orv-admin with a live tunnel,
# N % 3 + 1 player processes, a private textfile directory, and an X server
# on :5 with a cookie of its own, showing a pattern but on the boxes whose
# screen goes one colour.
BOX=$(cat <<'SCRIPT'
set -euo pipefail
source "$E2E_DIR/lib.sh"
hostname "orv-$N"
mount -t tmpfs tmpfs /home && mkdir -p /home/orv-admin
mount -t tmpfs tmpfs /opt && mkdir -p /opt/node_exporter/textfile_collector
box=$WORK/box && mkdir -p "$box" && mount -t tmpfs tmpfs "$box"
log=$WORK/logs/box$N
WORK=$box  # the X helpers' files, the box's own
cp /bin/sleep "$box/cefclient" && cp /bin/sleep "$box/tunnel"
for _ in $(seq $((N % 3 + 1))); do "$box/cefclient" 600 & done
"$box/tunnel" 600 &
echo "$!" >/home/orv-admin/tunnel.pid
prometheus-node-exporter --web.listen-address=:9100 --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory=/opt/node_exporter/textfile_collector 2>"$log.node" &
node=$!
agent() { GIN_MODE=release DISPLAY=:5 XAUTHORITY="$box/auth" "$AGENT" -poll_interval=1s 2>"$log.agent" & }
checked() {
  curl -sf --max-time 2 http://127.0.0.1:8080/metrics | grep -Eq '^vaz_display_last_check_timestamp_seconds [1-9]'
}
uniform=(-solid '#204080')
pattern=(-mod 7 5)
case "$N" in
  3) start_xvfb_with_cookie :5 "$box/auth" "${uniform[@]}" && agent ;;
  11)
    agent
    sleep 5  # the X server comes 5 s after the agent: the case under test
    start_xvfb_with_cookie :5 "$box/auth" "${uniform[@]}" ;;
  12|13)
    start_xvfb_with_cookie :5 "$box/auth" "${pattern[@]}" && agent
    wait_for 30 checked || fail "box $N: the screen is not watched: $(cat "$log.agent")"
    kill -KILL "$xvfb" && wait "$xvfb" || true
    # Box 12's comes back, with a new cookie; box 13's stays away.
    if [ "$N" = 12 ]; then start_xvfb_with_cookie :5 "$box/auth" "${uniform[@]}"; fi ;;
  *) start_xvfb_with_cookie :5 "$box/auth" "${pattern[@]}" && agent ;;
esac
# The box lives as long as its node_exporter, whatever becomes of the agent.
wait "$node"
SCRIPT
)

OUTER=$(cat <<'SCRIPT'
set -euo pipefail
source "$E2E_DIR/lib.sh"
mount -t tmpfs tmpfs "$WORK" && mkdir "$WORK/logs" "$WORK/sd"
mount -t tmpfs tmpfs /run
ip link set lo up
ip link add br0 type bridge
ip addr add 10.77.0.1/24 dev br0
ip link set br0 up
addr() { echo "10.77.0.$((10 + $1))"; }
for n in $(seq "$BOXES"); do
  ip netns add "box$n"
  ip link add "veth$n" type veth peer name eth0 netns "box$n"
  ip link set "veth$n" master br0 up
  ip -n "box$n" link set lo up
  ip -n "box$n" addr add "$(addr "$n")/24" dev eth0
  ip -n "box$n" link set eth0 up
  N=$n ip netns exec "box$n" unshare --uts --mount --pid --fork --mount-proc --propagation private \
    bash -c 'eval "$BOX"' 2>"$WORK/logs/box$n.err" &
done
[ -z "$(ip route show default)" ] || fail "the outer namespace has a route out: $(ip route)"

# Every box ready: agent and node_exporter answer, the tunnel is seen, the
# players are counted, the screen has been judged, and the metrics file has
# been written.
ready() {
  local m
  m=$(curl -sf --max-time 2 "http://$(addr "$1"):8080/metrics") &&
    grep -qx 'vaz_ssh_tunnel_status 1' <<<"$m" && grep -qx "vaz_cefclient_processes $(($1 % 3 + 1))" <<<"$m" &&
    grep -Eq '^vaz_display_last_check_timestamp_seconds [1-9]' <<<"$m" &&
    curl -sf --max-time 2 "http://$(addr "$1"):9100/metrics" | grep -q '^node_textfile_mtime_seconds{file=".*orv.prom"}'
}
for n in $(seq "$BOXES"); do
  wait_for 60 ready "$n" || fail "box $n is not ready: $(cat "$WORK/logs/box$n".* 2>/dev/null | tail -n 20)"
done

# The shipped rules and scrape configuration, sped up.
rules=$E2E_DIR/../../deploy/prometheus
sed -e 's/^\( *for: \).*/\15s/' -e 's/ > 300$/ > 10/' -e 's/ > 120$/ > 30/' \
  "$rules/orv-monitoring-agent.rules.yml" >"$WORK/rules.yml"
grep -q ' > 10$' "$WORK/rules.yml" || fail "the metrics file's age limit was not found in the rules"
grep -q ' > 30$' "$WORK/rules.yml" || fail "the unwatched screen's limit was not found in the rules"
sed -e 's/^\( *\)scrape_interval: .*/\1scrape_interval: 1s\n\1scrape_timeout: 1s/' \
  -e 's/^\( *evaluation_interval:\).*/\1 1s/' \
  -e "s|/etc/prometheus/orv-monitoring-agent.rules.yml|$WORK/rules.yml|" \
  -e "s|/etc/prometheus/orv/|$WORK/sd/|" "$rules/prometheus.yml" >"$WORK/prometheus.yml"
{
  echo "- targets:"
  for n in $(seq "$BOXES"); do echo "  - $(addr "$n")"; done
} >"$WORK/sd/players.yml"
prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/data" \
  --web.listen-address=127.0.0.1:9090 2>"$WORK/logs/prometheus" &
all_up() {
  curl -s http://127.0.0.1:9090/api/v1/query --data-urlencode 'query=count(up == 1)' |
    grep -q "\"value\":\[[0-9.]*,\"$((2 * BOXES))\"\]"
}
wait_for 60 all_up || fail "Prometheus does not see every target up: $(tail -n 5 "$WORK/logs/prometheus")"

# kill_in BOX NAME: kills the box's processes whose command name is NAME.
kill_in() {
  local p killed=0
  for p in $(ip netns pids "box$1"); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ]; then kill "$p" && killed=1; fi
  done
  [ "$killed" = 1 ] || fail "box $1: no process named $2"
}
kill_in 5 tunnel
kill_in 7 "$(basename "$AGENT" | cut -c 1-15)"

# alerts: "state alertname instance" for every alert Prometheus holds.
alerts() {
  curl -s http://127.0.0.1:9090/api/v1/alerts |
    grep -o '"labels":{[^}]*},"annotations":{[^}]*},"state":"[a-z]*"' |
    sed -E 's/.*"alertname":"([^"]*)".*"instance":"([^"]*)".*"state":"([a-z]*)"$/\3 \1 \2/' | sort
}
expected=$(printf '%s\n' "firing OrvAgentDown $(addr 7)" "firing OrvMetricsFileStale $(addr 7)" \
  "firing OrvScreenStuck $(addr 3)" "firing OrvScreenStuck $(addr 11)" "firing OrvScreenStuck $(addr 12)" \
  "firing OrvScreenUnwatched $(addr 13)" "firing OrvTunnelDown $(addr 5)" | sort)
is_expected() { [ "$(alerts)" = "$expected" ]; }
wait_for 90 is_expected || fail "alerts: want
$expected
got
$(alerts)"
SCRIPT
)

WORK="$work" BOXES="$BOXES" BOX="$BOX" OUTER="$OUTER" \
  unshare --net --mount --pid --fork --mount-proc --propagation private bash -c 'eval "$OUTER"'
