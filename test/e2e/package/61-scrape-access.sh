#!/usr/bin/env bash
# The scrape-access example, installed as the guide says with the
# Prometheus server's addresses (one of each family).
source "$(dirname "$0")/inside.sh"

mkdir -p "$dropins"
sed 's/^IPAddressAllow=192\.0\.2\.10 192\.0\.2\.11$/IPAddressAllow=192.0.2.10 2001:db8::10/' \
  "$examples/systemd/scrape-access.conf" >"$dropins/scrape-access.conf"
grep -qx 'IPAddressAllow=192.0.2.10 2001:db8::10' "$dropins/scrape-access.conf" ||
  fail "the example has changed: $(cat "$examples/systemd/scrape-access.conf")"
systemctl daemon-reload
systemctl restart "$unit"
# This host stays allowed.
wait_for 15 serves 'vaz_ssh_tunnel_status 1' || fail "/metrics from this host: $(cat "$scrape")"
