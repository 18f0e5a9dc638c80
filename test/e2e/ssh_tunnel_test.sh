#!/usr/bin/env bash
# The SSH tunnel monitor on a host that is no player: no pid file, a live
# tunnel, a killed and reaped one, and one that is killed but left a zombie.
# timeout: 120
source "$(dirname "$0")/lib.sh"

sandbox orvx-1 "$E2E_DIR/ssh_tunnel.bash"
