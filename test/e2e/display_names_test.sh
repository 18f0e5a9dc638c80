#!/usr/bin/env bash
# Other names of this machine in DISPLAY: its own host name (127.0.1.1 in
# Debian's /etc/hosts), ip6-localhost and 127.1 reach the X server through
# its local socket, as localhost does: an Xvfb that does not listen on TCP
# is watched through each of them.
# timeout: 90
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/display_names.bash"
