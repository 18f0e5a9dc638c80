#!/usr/bin/env bash
# The screen changes its size under the running agent (a TV switched off
# and on, another monitor): Xorg with the dummy driver, shrunk with xrandr
# from 1024x768 to 800x600 and grown back. The agent captures the new size
# from the next cycle on and keeps counting the uniform screen; at most the
# cycle under way fails, and no outage is reported.
# timeout: 150
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_resize.bash"
