#!/usr/bin/env bash
# Standard error closed at start, or a pipe whose reader goes away: the
# agent carries on serving and writing its file, its lines lost, and no
# line ever lands in one of its own sockets or files.
# timeout: 90
source "$(dirname "$0")/lib.sh"
sandbox orv-7 "$E2E_DIR/stderr.bash"
