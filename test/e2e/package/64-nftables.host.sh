# shellcheck shell=bash
# With the nftables limit, the Prometheus addresses get in and the others
# get nothing, over IPv4 and IPv6.
expect_scrape_access
