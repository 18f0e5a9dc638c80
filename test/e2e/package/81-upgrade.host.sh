# shellcheck shell=bash
# The scrape-access drop-in is still in force after the upgrade.
expect_scrape_access
