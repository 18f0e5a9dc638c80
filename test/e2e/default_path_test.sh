#!/usr/bin/env bash
# With no options the agent writes the default path every 30 s, and not
# before the first tick.
# timeout: 90
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/default_path.bash"
