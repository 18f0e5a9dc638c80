#!/usr/bin/env bash
# The scrape-access example, installed as the guide says with the
# Prometheus server's addresses (one of each family); the guide's checks on
# the box, its lines as written: this host gets in, the box's own network
# address does not (which it did before), and systemctl status shows the
# accounting that rides on the filter's BPF programs.
source "$(dirname "$0")/inside.sh"

wait_for 10 own_address_reaches || fail "the box's own address does not reach the agent without a limit"
scrape_access
out=$(run_guide "Limit who may scrape" 1)
expect_eq "200 000" "$(head -n 2 <<<"$out" | xargs)" "the guide's check: $out"
sed -n 3p <<<"$out" | grep -Eq '^ +IP: .+ in, .+ out$' || fail "no IP line in the guide's check: $out"
