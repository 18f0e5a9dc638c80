#!/usr/bin/env bash
# Xorg with the dummy driver and two heads (XINERAMA over two screens), as a
# player with a second monitor: only the first head is judged, wherever it
# lies. First head one colour beside a striped second head: counted; a
# striped first head beside a one-colour second head: not; the first head
# right of the second (off the root's origin) in one colour: counted.
# timeout: 150
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_heads.bash"
