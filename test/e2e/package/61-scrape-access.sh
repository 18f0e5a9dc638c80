#!/usr/bin/env bash
# The scrape-access example, installed as the guide says with the
# Prometheus server's addresses (one of each family); the guide's checks on
# the box: this host gets in, the box's own network address does not
# (which it did before), and systemctl status shows the accounting that
# rides on the filter's BPF programs.
source "$(dirname "$0")/inside.sh"

wait_for 10 own_address_reaches || fail "the box's own address does not reach the agent without a limit"
scrape_access
expect_eq "200 000" "$(scrape_check | xargs)" "the guide's check"
systemctl status "$unit" | grep -Eq '^ +IP: .+ in, .+ out$' ||
  fail "no IP line in systemctl status: $(systemctl status "$unit")"
