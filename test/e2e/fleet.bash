#!/usr/bin/env bash
# Fleet rehearsal: fourteen players, each an agent with a node_exporter and
# an X server beside it in network, host-name, mount and process namespaces
# of its own, on a bridge inside one outer network namespace that has no
# other interface and no route, so no packet leaves the machine. A real
# Prometheus runs the sample scrape configuration (file-based discovery) and
# the shipped alert rules, with their `for` durations, the metrics file's age
# limit and the unwatched and frozen screen's limits shortened in its copy;
# the fleet's list marks every box as a player, and box 4 as one whose
# picture stands still by design. The screens show a moving picture but
# for box 4's still pattern; box 14's picture freezes; box 3's screen is
# one colour; box 11's agent starts 5 s before its X server, and box 12's X
# server is killed and started again with a new cookie under its agent,
# both then one colour; box 13's X server goes away for good; box 5's
# tunnel is killed, box 7's
# agent is killed (its metrics file goes stale too: one alert); box 2 is
# named kiosk-2, where the agent counts no players: exactly the alerts for
# those findings fire, each for that box alone, and the healthy boxes stay
# silent. This body makes the bridge, the boxes on it (fleet_box.bash),
# Prometheus and the faults.
# host: fleet
# label: deploy
# timeout: 300
source "$(dirname "$0")/lib.sh"

BOXES=14
mkdir -p "$WORK/logs" "$WORK/prometheus/orv-players"
mount -t tmpfs tmpfs /run
ip link add br0 type bridge
ip addr add 10.77.0.1/24 dev br0
ip link set br0 up
addr() { echo "10.77.0.$((10 + $1))"; }
# Box 2 runs the player under a host name the agent does not count players
# on.
host() { if [ "$1" = 2 ]; then echo kiosk-2; else echo "orv-$1"; fi; }
for n in $(seq "$BOXES"); do
  ip netns add "box$n"
  ip link add "veth$n" type veth peer name eth0 netns "box$n"
  ip link set "veth$n" master br0 up
  ip -n "box$n" addr add "$(addr "$n")/24" dev eth0
  ip -n "box$n" link set eth0 up
  # Its scratch folder inside this sandbox's, gone with it.
  TMPDIR=$WORK sandbox --netns "box$n" "$(host "$n")" "$E2E_DIR/fleet_box.bash" "$n" "$WORK/logs" 2>"$WORK/logs/box$n.err" &
done
[ -z "$(ip route show default)" ] || fail "the outer namespace has a route out: $(ip route)"

# Every box ready: agent and node_exporter answer, the tunnel is seen, the
# players are counted (on the orv-* boxes), the screen has been judged, and
# the metrics file has been written.
ready() {
  local m players="vaz_cefclient_processes $(($1 % 3 + 1))"
  [ "$1" != 2 ] || players='vaz_ssh_tunnel_status 1'
  m=$(curl -sf --max-time 2 "http://$(addr "$1"):8080/metrics") &&
    grep -qx 'vaz_ssh_tunnel_status 1' <<<"$m" && grep -qx "$players" <<<"$m" &&
    grep -Eq '^vaz_display_last_check_timestamp_seconds [1-9]' <<<"$m" &&
    curl -sf --max-time 2 "http://$(addr "$1"):9100/metrics" | grep -q '^node_textfile_mtime_seconds{file=".*orv.prom"}'
}
for n in $(seq "$BOXES"); do
  wait_for 60 ready "$n" || fail "box $n is not ready: $(cat "$WORK/logs/box$n".* 2>/dev/null | tail -n 20)"
done

# The shipped rules and scrape configuration, sped up, laid out as the
# configuration names them; every box is marked as a player in the list,
# box 4 as one whose content stands still by design.
rules=$E2E_DIR/../../deploy/prometheus
conf=$WORK/prometheus
sed -e 's/^\( *for: \).*/\15s/' -e 's/ > 300$/ > 10/' -e 's/ > 120$/ > 30/' -e 's/ > 30 \* 60$/ > 30/' \
  "$rules/orv-monitoring-agent.rules.yml" >"$conf/orv-monitoring-agent.rules.yml"
grep -q ' > 10$' "$conf/orv-monitoring-agent.rules.yml" || fail "the metrics file's age limit was not found in the rules"
[ "$(grep -c ' > 30$' "$conf/orv-monitoring-agent.rules.yml")" = 2 ] ||
  fail "the unwatched or the frozen screen's limit was not found in the rules"
sed -e 's/^\( *\)scrape_interval: .*/\1scrape_interval: 1s\n\1scrape_timeout: 1s/' \
  -e 's/^\( *evaluation_interval:\).*/\1 1s/' "$rules/prometheus.yml" >"$conf/prometheus.yml"
{
  echo "- targets:"
  for n in $(seq "$BOXES"); do [ "$n" = 4 ] || echo "  - $(addr "$n")"; done
  echo "  labels:"
  echo "    player: \"true\""
  echo "- targets: ['$(addr 4)']"
  echo "  labels:"
  echo "    player: \"true\""
  echo "    static_content: \"true\""
} >"$conf/orv-players/players.yml"
prometheus --config.file="$conf/prometheus.yml" --storage.tsdb.path="$WORK/data" \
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
expected=$(printf '%s\n' "firing OrvAgentDown $(addr 7)" "firing OrvPlayerUncounted $(addr 2)" \
  "firing OrvScreenStuck $(addr 3)" "firing OrvScreenStuck $(addr 11)" "firing OrvScreenStuck $(addr 12)" \
  "firing OrvScreenUnwatched $(addr 13)" "firing OrvTunnelDown $(addr 5)" "firing OrvScreenFrozen $(addr 14)" | sort)
is_expected() { [ "$(alerts)" = "$expected" ]; }
wait_for 90 is_expected || fail "alerts: want
$expected
got
$(alerts)"
