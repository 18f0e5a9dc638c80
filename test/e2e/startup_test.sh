#!/usr/bin/env bash
# Options, exit statuses and the first metrics file.
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/startup.bash"
