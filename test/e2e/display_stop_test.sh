#!/usr/bin/env bash
# A stop at any instant leaves no capture segment beyond the agent's next
# start: agents stopped (SIGTERM, as systemctl stop does) or killed
# (SIGKILL) the moment their first segment appears, even between its
# creation and its removal mark. A stop waits for the mark, so SIGTERM
# leaves nothing; what SIGKILL leaves, the next start removes before its
# first cycle ends. In an IPC namespace of its own.
# timeout: 120
source "$(dirname "$0")/lib.sh"
sandbox --ipc orv-7 "$E2E_DIR/display_stop.bash"
