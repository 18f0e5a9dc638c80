#!/usr/bin/env bash
# An X server that claims a 16384x16384 screen (1 GiB a capture) and never
# answers a capture, with huge pages for shared memory offered ("advise",
# where the agent populates its segment before the server answers): the
# agent refuses the size, says the bound once, and holds no shared memory
# over two cycles.
# timeout: 90
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_hostile.bash"
