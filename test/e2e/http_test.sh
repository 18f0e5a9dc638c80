#!/usr/bin/env bash
# The HTTP endpoint of the real agent: paths, methods, gzip, the header
# timeout, idle keep-alive, accept back-off and a port already in use.
# timeout: 120
source "$(dirname "$0")/lib.sh"

sandbox orv-http "$E2E_DIR/http.bash"
