#!/usr/bin/env bash
# Requests that once ended the agent or slipped a request past it: header
# fields and chunked trailers of 65,534 bytes and of 1 MiB, and
# Transfer-Encoding whose last coding is not chunked. Each is answered (200
# for a header within the 1 MiB bound, 431 past it, 400 for the codings,
# nothing for the request in the body) and closes its connection at most;
# the agent serves on.
# timeout: 120
source "$(dirname "$0")/lib.sh"

sandbox orv-7 "$E2E_DIR/http_hostile.bash"
