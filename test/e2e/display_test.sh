#!/usr/bin/env bash
# The display monitor in the running agent: a screen of one solid colour is
# counted in the metrics file; without a display the monitor says so once,
# in the production log line form.
# timeout: 180
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display.bash"
