#!/usr/bin/env bash
# What hostile peers can make the agent hold: 64 MiB of chunk extension, of
# chunk-size digits and of trailer offered on one connection each leave its
# resident memory within 4 MiB of where it was, during and after; 200
# connections that each send a 1 MB header and never the body within 8 MiB
# while they wait and 4 MiB once they are gone; a burst of 200 large headers
# that never end within 4 MiB once the agent has closed them.
# timeout: 120
source "$(dirname "$0")/lib.sh"
if [ -n "${SANITIZERS:-}" ]; then
  echo "SKIP: memory bounds do not hold for a build with $SANITIZERS" >&2
  exit 77
fi

sandbox orv-7 "$E2E_DIR/http_memory.bash"
