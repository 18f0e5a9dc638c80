#!/usr/bin/env bash
# The guide's nftables limit instead of the drop-in, its lines as written:
# the example as shipped (its sets hold the test's Prometheus addresses,
# 192.0.2.10 and 2001:db8::10), loaded now and at every boot through
# /etc/nftables.conf. The guide's check on the box: this host gets in, over
# IPv4 and IPv6 loopback; its own network address does not.
source "$(dirname "$0")/inside.sh"

rm "$dropins/scrape-access.conf"
systemctl daemon-reload
systemctl restart "$unit"
wait_for 15 own_address_reaches || fail "the box's own address does not reach the agent without a limit"

out=$(run_guide "Limit who may scrape" 2)
nft list table inet orv_monitoring_agent >/dev/null || fail "no table after the guide's lines: $out"
expect_eq enabled "$(systemctl is-enabled nftables)" "nftables after the guide's lines"

out=$(run_guide "Limit who may scrape" 1)
expect_eq "200 000" "$(xargs <<<"$out")" "the guide's check"
expect_eq 200 "$(curl -s -o /dev/null -w '%{http_code}' 'http://[::1]:8080/metrics')" "IPv6 loopback"
