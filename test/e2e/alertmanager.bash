#!/usr/bin/env bash
# The shipped Alertmanager configuration: amtool accepts it and sends each
# kind of alert down the route meant for it, and a real Alertmanager
# running it makes one group of each player's alerts and one of the boxes
# of a site that stop answering, and holds back the alerts that an
# OrvAgentDown, an OrvPlayerDown or an OrvScreenBlanked of the same box
# explains.
# host: orvx-am
# label: deploy
# timeout: 60
source "$(dirname "$0")/lib.sh"

conf=$E2E_DIR/../../deploy/alertmanager/alertmanager.yml
amtool check-config "$conf" >"$WORK/check" 2>&1 || fail "amtool check-config: $(cat "$WORK/check")"

# route LABEL=VALUE...: the route, and its receiver, that amtool sends an
# alert with these labels down.
route() {
  amtool config routes test --config.file="$conf" --tree "$@" 2>/dev/null | sed -n 's/.*── \(.*receiver: .*\)/\1/p'
}
site_route='{alertname="OrvAgentDown",site!=""}  receiver: orv-oncall'
player_route='default-route  receiver: orv-oncall'
expect_eq "$site_route" "$(route alertname=OrvAgentDown site=depot-north instance=orv-1)" "a box of a site down"
expect_eq "$player_route" "$(route alertname=OrvAgentDown instance=orv-1)" "a box down whose entry names no site"
for alert in OrvScreenStuck OrvScreenUnwatched OrvPlayerDown OrvMetricsFileStale; do
  expect_eq "$player_route" "$(route alertname="$alert" site=depot-north instance=orv-1)" "$alert"
done

prometheus-alertmanager --config.file="$conf" --storage.path="$WORK/data" --cluster.listen-address= \
  --web.listen-address=127.0.0.1:9093 2>"$WORK/alertmanager.err" &
wait_for 30 curl -sf -o /dev/null http://127.0.0.1:9093/-/ready ||
  fail "Alertmanager is not ready: $(tail -n 5 "$WORK/alertmanager.err")"

# alert NAME INSTANCE [SITE]: an alert as Prometheus sends it.
alert() {
  printf '{"labels":{"alertname":"%s","instance":"%s"%s}}' "$1" "$2" "${3:+,\"site\":\"$3\"}"
}
# orv-1 does not answer: its file's and its screen's alerts are left over.
# orv-2's player has gone, leaving the screen one colour; its tunnel is
# down too. orv-3's screen is blanked, still for it; orv-4's is stuck. The
# boxes of depot-south stop answering together, as does a box whose entry
# names no site.
alerts=(
  "$(alert OrvAgentDown orv-1 depot-north)" "$(alert OrvMetricsFileStale orv-1 depot-north)"
  "$(alert OrvScreenStuck orv-1 depot-north)"
  "$(alert OrvPlayerDown orv-2 depot-north)" "$(alert OrvScreenStuck orv-2 depot-north)"
  "$(alert OrvScreenFrozen orv-2 depot-north)" "$(alert OrvTunnelDown orv-2 depot-north)"
  "$(alert OrvScreenBlanked orv-3 depot-north)" "$(alert OrvScreenFrozen orv-3 depot-north)"
  "$(alert OrvScreenStuck orv-4 depot-north)"
  "$(alert OrvAgentDown orv-5 depot-south)" "$(alert OrvAgentDown orv-6 depot-south)"
  "$(alert OrvAgentDown orv-7 depot-south)"
  "$(alert OrvAgentDown kiosk-8)"
)
body=$(IFS=,; echo "[${alerts[*]}]")
curl -sf -H 'Content-Type: application/json' --data "$body" http://127.0.0.1:9093/api/v2/alerts >/dev/null ||
  fail "Alertmanager refused the alerts: $(tail -n 5 "$WORK/alertmanager.err")"

# The groups as they would be notified: what is inhibited left out.
groups() {
  curl -s 'http://127.0.0.1:9093/api/v2/alerts/groups?inhibited=false' | python3 "$E2E_DIR/alerts.py" groups
}
expected='instance=kiosk-8: OrvAgentDown kiosk-8
instance=orv-2 site=depot-north: OrvPlayerDown orv-2, OrvTunnelDown orv-2
instance=orv-3 site=depot-north: OrvScreenBlanked orv-3
instance=orv-4 site=depot-north: OrvScreenStuck orv-4
site=depot-north: OrvAgentDown orv-1
site=depot-south: OrvAgentDown orv-5, OrvAgentDown orv-6, OrvAgentDown orv-7'
is_expected() { [ "$(groups)" = "$expected" ]; }
wait_for 20 is_expected || fail "groups: want
$expected
got
$(groups)"
