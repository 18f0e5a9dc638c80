#!/usr/bin/env bash
# A stripped agent writes the same stack trace as the unstripped one when its
# debug file is where a -dbgsym package puts it (by build id) or where its
# debug link names it; with no debug file at all its entries still carry a
# trace whose first frame is the caller in the display monitor's source.
# timeout: 120
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/stripped_trace.bash"
