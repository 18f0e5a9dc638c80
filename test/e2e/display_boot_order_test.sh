#!/usr/bin/env bash
# The agent starts before its X server, as it may at every boot: it says
# once that it cannot connect, connects at the first tick after the server
# is up (reading the cookie the server was started with), says so once, and
# counts a uniform screen within 25 s of the server's start; also when it is
# the server's only client, which the server resets when it leaves.
# timeout: 120
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_boot_order.bash"
