# shellcheck shell=bash
# The nftables limit is loaded again at boot.
expect_scrape_access
