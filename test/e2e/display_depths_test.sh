#!/usr/bin/env bash
# Xvfb at depths 8, 16, 24 and 30, as players with older or deeper
# displays: each pixel is read at its real size and only its colour bits
# are compared. One colour (blue) counts at every depth; black beside dark
# red does not, also at depth 30, where red's top bits lie in the byte that
# 24-bit pixels leave empty.
# timeout: 150
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_depths.bash"
