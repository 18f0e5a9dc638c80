#!/usr/bin/env bash
# The textfile directory under the running agent: temporary files that a
# run killed while writing left behind go at the next start, with one
# line; deleted and made again as a configuration tool would, the
# directory takes the metrics file again at the next tick, without a
# restart.
source "$(dirname "$0")/inside.sh"

dir=${textfile%/*}

touch "$dir/orv.prom123" "$dir/orv.prom4294967295" "$dir/orv.prom-keep"
systemctl restart "$unit"
wait_for 15 logged -F 'Removed 2 temporary metrics files left behind by an earlier run' || fail "journal: $(journal)"
expect_eq "orv.prom-keep" "$(find "$dir" -name "orv.prom?*" -printf "%f\n" | xargs)" "what is left beside the metrics file"
rm "$dir/orv.prom-keep"

pid=$(main_pid)
failures() { journal | grep -cF "Error writing metrics to file: open $dir/orv.prom" || true; }
failed_since() { [ "$(failures)" -gt "$1" ]; }
before=$(failures)
rm -rf "$dir"
wait_for 15 failed_since "$before" || fail "$dir deleted: $(journal)"
install -d -o root -g orv-monitoring-agent -m 0775 "$dir"
wait_for 15 grep -qx 'vaz_ssh_tunnel_status 1' "$textfile" || fail "$dir made again: no metrics file: $(journal)"
expect_eq "$pid" "$(main_pid)" "the agent's pid after $dir was made again"
! logged -F 'read-only file system' || fail "the directory was read-only to the agent: $(journal)"
