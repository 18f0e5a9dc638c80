#!/usr/bin/env bash
# Fleet rehearsal: fifteen players, each an agent with a node_exporter and
# an X server beside it in network, host-name, mount and process namespaces
# of its own, on a bridge inside one outer network namespace that has no
# other interface and no route, so no packet leaves the machine. A real
# Prometheus runs the sample scrape configuration (file-based discovery) and
# the shipped alert rules, with their `for` durations and their windows
# shortened in its copy, and sends its alerts to a real Alertmanager that
# runs the shipped configuration, its waits shortened, whose notifications
# a webhook receiver in the test keeps. The fleet's list marks every box as
# a player, box 4 as one whose picture stands still by design, and puts the
# boxes at three sites. The screens show a moving picture but for box 4's
# still pattern; box 6's shows a plain slide for 15 s every 90 s; box 14's
# picture freezes; box 15's X server blanks its one-colour screen (its
# screen saver on, where every other box's session turned it off); box 3's
# screen is one colour; box 11's agent starts 5 s
# before its X server, and box 12's X server is killed and started again
# with a new cookie under its agent, both then one colour; box 13's X
# server goes away for good; box 5's tunnel is killed, box 7's agent is
# killed (its metrics file goes stale too: one alert); box 2 is named
# kiosk-2, where the agent counts no players; the three boxes of
# depot-east are switched off together. Exactly the alerts for those
# findings fire, each for that box alone, and the healthy boxes stay
# silent; Alertmanager sends one notification for each broken box, naming
# its alert, one for depot-east's three, and nothing else.
# This body makes the bridge, the boxes on it (fleet_box.bash), Prometheus,
# Alertmanager and its webhook receiver, and the faults.
# host: fleet
# label: deploy
# timeout: 300
source "$(dirname "$0")/lib.sh"

BOXES=15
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
# configuration names them: the stuck screen's window of 10 minutes (60
# cycles) becomes one of a minute (6 cycles), with its share, more than
# half; the unwatched screen's 5 minutes become 30 s, the metrics file's
# 10 s, the frozen screen's 30 minutes 30 s. Every box is marked as a
# player in the list, box 4 as one whose content stands still by design;
# boxes 1 to 7 stand at depot-north, 8 to 10 at depot-east, 11 to 15 at
# depot-south.
deploy=$E2E_DIR/../../deploy
conf=$WORK/prometheus
rules=$conf/orv-monitoring-agent.rules.yml
sed -e 's/^\( *for: \).*/\15s/' -e 's/\[10m\]) > 30$/[1m]) > 3/' -e 's/ > 30 \* 60$/ > 30/' \
  -e '/vaz_display_last_check_timestamp_seconds/s/5m/30s/g' -e '/node_textfile_mtime_seconds/s/5m/10s/g' \
  "$deploy/prometheus/orv-monitoring-agent.rules.yml" >"$rules"
for limit in '\[1m\]) > 3$' ' > 30$' 'offset 30s$' 'offset 10s$'; do
  [ "$(grep -c "$limit" "$rules")" = 1 ] || fail "the limit matching '$limit' was not found in the rules"
done
sed -e 's/^\( *\)scrape_interval: .*/\1scrape_interval: 1s\n\1scrape_timeout: 1s/' \
  -e 's/^\( *evaluation_interval:\).*/\1 1s/' "$deploy/prometheus/prometheus.yml" >"$conf/prometheus.yml"
# entry SITE BOX... [LABEL...]: the list's entry for the boxes at SITE.
entry() {
  local site=$1 n
  shift
  echo "- targets:"
  while [[ ${1:-} == [0-9]* ]]; do echo "  - $(addr "$1")"; shift; done
  echo "  labels:"
  echo "    site: $site"
  echo "    player: \"true\""
  for n in "$@"; do echo "    $n"; done
}
{
  entry depot-north 1 2 3 5 6 7
  entry depot-north 4 'static_content: "true"'
  entry depot-east 8 9 10
  entry depot-south 11 12 13 14 15
} >"$conf/orv-players/players.yml"

# The shipped Alertmanager configuration, its waits sped up as the rules'
# are, and its placeholder receiver's address served by the webhook
# receiver here, which keeps every notification.
sed -e 's/^\( *group_wait:\).*/\1 5s/' -e 's/^\( *group_interval:\).*/\1 5s/' \
  "$deploy/alertmanager/alertmanager.yml" >"$WORK/alertmanager.yml"
[ "$(grep -c ' 5s$' "$WORK/alertmanager.yml")" = 2 ] || fail "the waits were not found in the Alertmanager's configuration"
python3 "$E2E_DIR/alerts.py" receive 5001 "$WORK/notifications" 2>"$WORK/logs/webhook" &
prometheus-alertmanager --config.file="$WORK/alertmanager.yml" --storage.path="$WORK/alertmanager" \
  --cluster.listen-address= --web.listen-address=127.0.0.1:9093 2>"$WORK/logs/alertmanager" &
wait_for 30 curl -sf -o /dev/null http://127.0.0.1:9093/-/ready ||
  fail "Alertmanager is not ready: $(tail -n 5 "$WORK/logs/alertmanager")"
wait_for 10 curl -s -o /dev/null http://127.0.0.1:5001/ || fail "no webhook receiver: $(cat "$WORK/logs/webhook")"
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
# stuck BOX: the box's count of one-colour cycles.
stuck() { curl -sf --max-time 2 "http://$(addr "$1"):8080/metrics" | sed -n 's/^vaz_stuck_on_colour //p'; }
before=$(stuck 6)
touch "$WORK/logs/playlist"
kill_in 5 tunnel
kill_in 7 "$(basename "$AGENT" | cut -c 1-15)"
# depot-east's boxes are switched off together: they answer nothing.
for n in 8 9 10; do ip link set "veth$n" down; done

# alerts: "state alertname instance" for every alert Prometheus holds.
alerts() {
  curl -s http://127.0.0.1:9090/api/v1/alerts |
    grep -o '"labels":{[^}]*},"annotations":{[^}]*},"state":"[a-z]*"' |
    sed -E 's/.*"alertname":"([^"]*)".*"instance":"([^"]*)".*"state":"([a-z]*)"$/\3 \1 \2/' | sort
}
expected=$(printf '%s\n' "firing OrvAgentDown $(addr 7)" "firing OrvPlayerUncounted $(addr 2)" \
  "firing OrvAgentDown $(addr 8)" "firing OrvAgentDown $(addr 9)" "firing OrvAgentDown $(addr 10)" \
  "firing OrvScreenStuck $(addr 3)" "firing OrvScreenStuck $(addr 11)" "firing OrvScreenStuck $(addr 12)" \
  "firing OrvScreenUnwatched $(addr 13)" "firing OrvTunnelDown $(addr 5)" "firing OrvScreenFrozen $(addr 14)" \
  "firing OrvScreenBlanked $(addr 15)" | sort)
is_expected() { [ "$(alerts)" = "$expected" ]; }
wait_for 90 is_expected || fail "alerts: want
$expected
got
$(alerts)"

# The notifications: one for each broken box, naming its alert, one for
# depot-east's three boxes, none for a healthy box.
notified() { python3 "$E2E_DIR/alerts.py" groups <"$WORK/notifications" 2>/dev/null; }
north="site=depot-north" south="site=depot-south"
expected=$(printf '%s\n' "firing $north: OrvAgentDown $(addr 7)" \
  "firing instance=$(addr 2) $north: OrvPlayerUncounted $(addr 2)" \
  "firing instance=$(addr 3) $north: OrvScreenStuck $(addr 3)" \
  "firing instance=$(addr 5) $north: OrvTunnelDown $(addr 5)" \
  "firing site=depot-east: OrvAgentDown $(addr 8), OrvAgentDown $(addr 9), OrvAgentDown $(addr 10)" \
  "firing instance=$(addr 11) $south: OrvScreenStuck $(addr 11)" \
  "firing instance=$(addr 12) $south: OrvScreenStuck $(addr 12)" \
  "firing instance=$(addr 13) $south: OrvScreenUnwatched $(addr 13)" \
  "firing instance=$(addr 14) $south: OrvScreenFrozen $(addr 14)" \
  "firing instance=$(addr 15) $south: OrvScreenBlanked $(addr 15)" | sort)
is_notified() { [ "$(notified)" = "$expected" ]; }
wait_for 60 is_notified || fail "notifications: want
$expected
got
$(notified)"

# Box 6's plain slide has come and gone, and its cycles were counted.
wait_for 60 test -s "$WORK/logs/box6.slides" || fail "box 6 showed no slide: $(tail -n 5 "$WORK/logs/box6.err")"
counted() { [ "$(stuck 6)" -gt "$before" ]; }
wait_for 20 counted || fail "box 6's plain slide was not counted: $before, then $(stuck 6)"
# Nothing more may come: a second notification for a fault already told
# would come within two group intervals (10 s), one for the slide within
# the rule's 5 s, an evaluation and the group's wait (5 s) after it. This
# sleep is that wait: there is no event to poll for.
now=$(date +%s)
slide=$(head -n 1 "$WORK/logs/box6.slides")
sleep $((slide + 15 > now + 10 ? slide + 15 - now : 10))
[ "$(notified)" = "$expected" ] || fail "notifications after a quiet while: want
$expected
got
$(notified)"
