#!/usr/bin/env bash
# The X server is killed and started again under the running agent, twice,
# each time with a new cookie written where the old one was, as a display
# manager does: the agent says once per outage that it lost the screen,
# connects again with the new cookie, says so once, and counts the uniform
# screen again within 25 s of the server's return.
# timeout: 150
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_restart.bash"
