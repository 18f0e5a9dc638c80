# shellcheck shell=bash
# With the drop-in, the Prometheus addresses get in and the others get
# nothing, over IPv4 and IPv6.
expect_scrape_access
