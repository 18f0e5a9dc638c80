#!/usr/bin/env bash
# The nftables limit undone as the guide says (its table is gone), and the
# scrape-access drop-in back for the upgrade's stages.
source "$(dirname "$0")/inside.sh"

rm /etc/nftables.d/orv-monitoring-agent.nft && systemctl restart nftables
! nft list table inet orv_monitoring_agent >/dev/null 2>&1 || fail "the table stays: $(nft list ruleset)"
scrape_access
