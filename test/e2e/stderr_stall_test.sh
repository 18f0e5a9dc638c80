#!/usr/bin/env bash
# Standard error a pipe that nobody reads (a stalled journald or log
# shipper), full from the start: lines are lost, but no thread waits for the
# pipe. Scrapes are answered after the HTTP thread has had to log accept
# errors, the tunnel monitor follows its process, the pipe stays blocking
# for the others that hold it, and once it is read again lines come whole.
# timeout: 90
source "$(dirname "$0")/lib.sh"

sandbox orv-7 "$E2E_DIR/stderr_stall.bash"
