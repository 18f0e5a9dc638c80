#!/usr/bin/env bash
# The operator's options in the conffile take effect at a restart; the
# journal holds the agent's lines: plain ones from the tunnel monitor, JSON
# from the display monitor, whose stack trace the -dbgsym package
# symbolises beyond the logging call's own frame.
source "$(dirname "$0")/inside.sh"

sed -i 's/^ARGS=""$/ARGS="-poll_interval=2s"/' /etc/default/orv-monitoring-agent
grep -qx 'ARGS="-poll_interval=2s"' /etc/default/orv-monitoring-agent || fail "no ARGS line in the conffile"
systemctl restart "$unit"
expect_eq "/usr/bin/orv-monitoring-agent -poll_interval=2s" "$(ps -o args= -p "$(main_pid)")" "the agent's command line"

wait_for 15 logged -Fx 'Failed to open SSH pidfile' || fail "journal: $(journal)"
wait_for 15 logged -F '"msg":"Failed to connect to X11"' || fail "journal: $(journal)"
line=$(journal | grep '"msg":"Failed to connect to X11"')
[[ "$line" == '{"level":"error","ts":'*',"logger":"monitoring/displays","caller":"'*'","msg":"Failed to connect to X11","stacktrace":"'*'"}' ]] ||
  fail "the display monitor's line: $line"
trace=$(sed -E 's/.*"stacktrace":"(([^"\\]|\\.)*)".*/\1/' <<<"$line")
frames=$(grep -o '\\n\\t' <<<"$trace" | wc -l)
[ "$frames" -gt 1 ] || fail "a stack trace of $frames frame(s), no debug information: $trace"
# Every frame names its file by the same full path on every build machine.
paths=$(grep -o '\\n\\t[^:]*' <<<"$trace" | sed 's/^\\n\\t//')
if grep -v '^/usr/src/orv-monitoring-agent/' <<<"$paths" | grep -v '^/usr/include/'; then
  fail "a frame's file is not under /usr/src/orv-monitoring-agent: $trace"
fi
