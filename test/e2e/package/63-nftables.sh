#!/usr/bin/env bash
# The guide's nftables limit instead of the drop-in: the example with the
# Prometheus server's addresses (one of each family), loaded now and at
# every boot through /etc/nftables.conf. The guide's check on the box: this
# host gets in, over IPv4 and IPv6 loopback; its own network address does
# not.
source "$(dirname "$0")/inside.sh"

rm "$dropins/scrape-access.conf"
systemctl daemon-reload
systemctl restart "$unit"
wait_for 15 own_address_reaches || fail "the box's own address does not reach the agent without a limit"

example=$examples/nftables/orv-monitoring-agent.nft
install -D -m 0644 "$example" /etc/nftables.d/orv-monitoring-agent.nft
sed -i -e 's/^\t\telements = { 192\.0\.2\.10, 192\.0\.2\.11 }$/\t\telements = { 192.0.2.10 }/' \
  -e 's/^\t\telements = { 2001:db8::10, 2001:db8::11 }$/\t\telements = { 2001:db8::10 }/' \
  /etc/nftables.d/orv-monitoring-agent.nft
expect_eq 2 "$(grep -Ec '^	+elements = \{ (192\.0\.2\.10|2001:db8::10) \}$' /etc/nftables.d/orv-monitoring-agent.nft)" \
  "the addresses put into the example: $(cat "$example")"
grep -qxF 'include "/etc/nftables.d/*.nft"' /etc/nftables.conf || echo 'include "/etc/nftables.d/*.nft"' >>/etc/nftables.conf
nft -c -f /etc/nftables.conf && systemctl enable nftables && systemctl restart nftables

expect_eq "200 000" "$(scrape_check | xargs)" "the guide's check"
expect_eq 200 "$(curl -s -o /dev/null -w '%{http_code}' 'http://[::1]:8080/metrics')" "IPv6 loopback"
