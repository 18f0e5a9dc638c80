#!/usr/bin/env bash
# The operators' guide's Prometheus server step, its lines as written, on
# Debian's own /etc/prometheus/prometheus.yml as the prometheus package
# installs it (with its job "node" for the server's own node_exporter),
# with a real Prometheus running that file: the check passes, the reload
# reaches Prometheus, and the guide's query shows the agent's and
# node_exporter's jobs up for the box in the fleet's list, beside Debian's
# own two jobs.
# host: orv-prom
# label: deploy
# timeout: 120
source "$(dirname "$0")/lib.sh"

guide=$E2E_DIR/../../docs/operators.md
examples=$E2E_DIR/../../deploy/prometheus

# Debian's file as the package installs it: the one in /etc when dpkg finds
# it unchanged, else the one in the package apt has kept.
stock=/etc/prometheus/prometheus.yml
shipped=$(dpkg-query -W -f='${Conffiles}\n' prometheus | awk -v f="$stock" '$1 == f { print $2 }')
if [ "$(md5sum <"$stock" | cut -d' ' -f1)" != "$shipped" ]; then
  deb=/var/cache/apt/archives/prometheus_$(dpkg-query -W -f='${Version}' prometheus | sed 's/:/%3a/')_$(dpkg --print-architecture).deb
  if [ ! -f "$deb" ]; then
    echo "SKIP: $stock has been changed, and apt keeps no prometheus package to take Debian's from" >&2
    exit 77
  fi
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$stock" >"$WORK/stock.yml"
  stock=$WORK/stock.yml
fi
mkdir "$WORK/etc"
cp "$stock" "$WORK/etc/prometheus.yml"
mount --bind "$WORK/etc" /etc/prometheus
grep -qx '  - job_name: node' /etc/prometheus/prometheus.yml || fail "Debian's file has no job node: $(cat "$stock")"

# The box: the agent and node_exporter reading its textfile directory.
start_agent --shared-net agent
serving agent
prometheus-node-exporter --web.listen-address=:9100 --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory=/opt/node_exporter/textfile_collector 2>"$WORK/node.err" &
wait_for 10 curl -sf -o /dev/null http://127.0.0.1:9100/metrics || fail "node_exporter: $(cat "$WORK/node.err")"

# The server: Prometheus on Debian's file; systemd's reload is a SIGHUP.
prometheus --config.file=/etc/prometheus/prometheus.yml --storage.tsdb.path="$WORK/data" \
  --web.listen-address=127.0.0.1:9090 2>"$WORK/prometheus.err" &
prometheus=$!
mkdir "$WORK/bin"
printf '#!/bin/sh\necho "$*" >>%s/systemctl\n[ "$*" = "reload prometheus" ] && kill -HUP %s\n' "$WORK" "$prometheus" \
  >"$WORK/bin/systemctl"
chmod +x "$WORK/bin/systemctl"
ready() { curl -sf -o /dev/null http://127.0.0.1:9090/-/ready; }
wait_for 60 ready || fail "Prometheus: $(tail -n 5 "$WORK/prometheus.err")"

# The step, in a copy of the examples as the guide says.
cp -r "$examples" "$WORK/examples"
(cd "$WORK/examples" && PATH=$WORK/bin:$PATH bash -c "$(guide_block "$guide" 'On the Prometheus server' 1)") \
  >"$WORK/step.out" 2>&1 || fail "the step: $(cat "$WORK/step.out")"
grep -qx '  SUCCESS: 1 rule files found' "$WORK/step.out" || fail "promtool did not pass the file: $(cat "$WORK/step.out")"
expect_eq "reload prometheus" "$(cat "$WORK/systemctl" 2>/dev/null)" "systemctl's calls"
wait_for 20 grep -q 'Completed loading of configuration file' "$WORK/prometheus.err" ||
  fail "Prometheus did not load the file: $(tail -n 5 "$WORK/prometheus.err")"

# The operator lists the box, then runs the guide's check.
printf -- "- targets: ['localhost']\n  labels:\n    player: \"true\"\n" >/etc/prometheus/orv-players/players.yml
check() {
  bash -c "$(guide_block "$guide" 'On the Prometheus server' 2)" >"$WORK/check.out" 2>&1 &&
    grep -Eq '^up\{instance="localhost", job="orv-monitoring-agent", player="true"\} => 1 @' "$WORK/check.out" &&
    grep -Eq '^up\{instance="localhost", job="orv-node", player="true"\} => 1 @' "$WORK/check.out"
}
wait_for 60 check || fail "the guide's check: $(cat "$WORK/check.out")"
expect_eq 2 "$(grep -c . "$WORK/check.out")" "the check's lines: $(cat "$WORK/check.out")"
# Debian's own jobs are scraped beside them.
debian=$(promtool query instant http://127.0.0.1:9090 'up{job=~"node|prometheus"} == 1')
expect_eq 2 "$(grep -c '=> 1 @' <<<"$debian")" "Debian's jobs up: $debian"
