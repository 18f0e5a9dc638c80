#!/usr/bin/env bash
# One listing + count of "cefclient" processes over a table of about 1,000
# processes, as a whole process, beside "pgrep -c -x cefclient" on the same
# table (hyperfine, in a pid namespace of its own; needs root).
#   bash bench/proc_count.sh build/default
set -euo pipefail
ONCE=$(realpath "${1:-build/default}/bench/proc_count_once")
export ONCE
source "$(dirname "$0")/../test/e2e/lib.sh"
command -v hyperfine >/dev/null || { echo "proc_count.sh: hyperfine missing (scripts/install-deps)" >&2; exit 1; }

sandbox orv-bench <<'SCRIPT'
cp /bin/sleep "$WORK/cefclient"
for _ in $(seq 100); do "$WORK/cefclient" 600 & done
for _ in $(seq 900); do sleep 600 & done
echo "processes in the table: $(ls -d /proc/[0-9]* | wc -l)"
expect_eq 100 "$("$ONCE")" "proc_count_once"
expect_eq 100 "$(pgrep -c -x cefclient)" "pgrep"
hyperfine -N --warmup 20 --runs 300 "$ONCE" "pgrep -c -x cefclient"
SCRIPT
