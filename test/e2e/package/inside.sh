# shellcheck shell=bash disable=SC2034 # the variables are the stages'
# Helpers of the stages that run inside the machine, as root, as an operator
# would: lib.sh's, and these.
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

unit=orv-monitoring-agent.service
textfile=/opt/node_exporter/textfile_collector/orv.prom
examples=/usr/share/doc/orv-monitoring-agent/examples
guide=/usr/share/doc/orv-monitoring-agent/operators.md
dropins=/etc/systemd/system/$unit.d
arch=$(dpkg --print-architecture)

# serves LINE...: /metrics answers, with a line matching each extended
# regular expression LINE; the answer is in the file $scrape.
scrape=/tmp/scrape
serves() {
  curl -sf --max-time 5 -o "$scrape" http://127.0.0.1:8080/metrics || return 1
  local line
  for line; do grep -Eqx "$line" "$scrape" || return 1; done
}

# main_pid: the agent's pid as systemd has it, 0 when it is not running.
main_pid() { systemctl show -p MainPID --value "$unit"; }

# active: the service runs, under a main pid other than $1 if given.
active() {
  local pid
  pid=$(main_pid)
  [ "$(systemctl is-active "$unit")" = active ] && [ "$pid" != 0 ] && [ "$pid" != "${1:-}" ]
}

# install_packages DIR: the two packages of DIR, as the guide installs and
# upgrades them (one apt line).
install_packages() {
  apt-get install -y -q "$1"/orv-monitoring-agent_*_"$arch".deb "$1"/orv-monitoring-agent-dbgsym_*_"$arch".deb \
    >/tmp/apt.log 2>&1 || fail "apt install from $1: $(cat /tmp/apt.log)"
}

# journal: the agent's lines in the journal since its current start.
journal() {
  journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(systemctl show -p InvocationID --value "$unit")"
}
# logged GREP-ARGS...: one of those lines matches.
logged() { grep -q "$@" <<<"$(journal)"; }

# scrape_access: the scrape-access example in force as the guide installs
# it, with the test's Prometheus addresses (one of each family).
scrape_access() {
  mkdir -p "$dropins"
  sed 's/^IPAddressAllow=192\.0\.2\.10 192\.0\.2\.11$/IPAddressAllow=192.0.2.10 2001:db8::10/' \
    "$examples/systemd/scrape-access.conf" >"$dropins/scrape-access.conf"
  grep -qx 'IPAddressAllow=192.0.2.10 2001:db8::10' "$dropins/scrape-access.conf" ||
    fail "the example has changed: $(cat "$examples/systemd/scrape-access.conf")"
  systemctl daemon-reload
  systemctl restart "$unit"
  wait_for 15 serves 'vaz_ssh_tunnel_status 1' || fail "/metrics from this host: $(cat "$scrape")"
}

# own_address_reaches: /metrics answers at the box's own network address.
own_address_reaches() {
  curl -sf --max-time 3 -o /dev/null "http://$(hostname -I | cut -d' ' -f1):8080/metrics"
}

# run_guide HEADING [N]: the installed guide's Nth (default 1) sh block of
# the section HEADING, its lines as written and run as an operator pastes
# them (each runs whatever became of the one before), as root in this
# folder; its output, for the stage to judge.
run_guide() { bash -c "$(guide_block "$guide" "$@")" 2>&1 || true; }
