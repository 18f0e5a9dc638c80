#!/usr/bin/env bash
# Stack traces load libdw by the path the build found, and once the agent
# runs no trace searches LD_LIBRARY_PATH for libdw or what it needs: libraries
# planted there later never run inside the agent. The loader's own report
# (LD_DEBUG) shows every search and every library it starts.
# timeout: 120
source "$(dirname "$0")/lib.sh"

sandbox orv-7 "$E2E_DIR/libdw_path.bash"
