#!/usr/bin/env bash
# A picture of many colours that stands still: two Xvfb screens, each filled
# by a window whose stripes and second counter change every second. On the
# first the drawing program runs: the unchanged-picture gauge stays 0. On
# the second it is stopped (SIGSTOP) before the agent starts: from its
# second cycle the gauge rises by the 10 s cycle at every cycle while the
# one-colour count stays 0; resumed (SIGCONT), the gauge is 0 again.
# timeout: 150
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_frozen.bash"
