#!/usr/bin/env bash
# All three monitors on a player: two players, a live tunnel and an X screen
# showing Xvfb's varied root pattern give exactly these nine lines.
# timeout: 120
source "$(dirname "$0")/lib.sh"

sandbox orv-7 "$E2E_DIR/metrics_file.bash"
