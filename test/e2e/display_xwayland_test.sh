#!/usr/bin/env bash
# Xwayland under weston's headless backend, as on newer players. The
# rootless one weston starts for its X clients leaves its root blank, so a
# capture is all zero whatever its windows show: the agent does not judge
# it (its count and last-check gauge stay 0 while a striped window shows)
# and says once why and what would help. A rootful Xwayland started beside
# it is watched as any X server: its one colour counts.
# timeout: 120
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_xwayland.bash"
