#!/usr/bin/env bash
# Stack traces load libdw by the path the build found, and once the agent
# runs no trace searches LD_LIBRARY_PATH for libdw or what it needs: libraries
# planted there later never run inside the agent. The loader's own report
# (LD_DEBUG) shows every search and every library it starts.
# host: orv-7
# timeout: 120
source "$(dirname "$0")/lib.sh"

mkdir "$WORK/plant"
target="$WORK/m/orv.prom"
start_xvfb 640x480x24 '#204080'
start_agent --shared-net m DISPLAY="$display" LD_LIBRARY_PATH="$WORK/plant:" LD_DEBUG=libs LD_DEBUG_OUTPUT="$WORK/ld"
report=$WORK/ld.$agent
# A finding means the display monitor is set up and has captured once.
wait_for 25 grep -Eqs '^vaz_stuck_on_colour [1-9][0-9]*$' "$target" ||
  fail "no finding: $(cat "$target" 2>/dev/null) / $(cat "$WORK/m/err")"
started=$(wc -l <"$report")
for lib in libdw.so.1 libelf.so.1 liblzma.so.5 libbz2.so.1.0; do
  cp "$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')" "$WORK/plant/$lib"
done
# Every capture fails from now on, and each failure is traced.
kill "$xvfb"
wait_for 20 grep -q '"msg":"Failed to capture image data from screen","stacktrace":"' "$WORK/m/err" ||
  fail "no traced failure: $(cat "$WORK/m/err")"
# The trace was made with libdw, loaded after the plant: it goes out to the
# start of the monitor's thread, which only debug information can tell.
grep -q 'bits/std_thread\.h:' "$WORK/m/err" || fail "no symbolised trace: $(tail -n 1 "$WORK/m/err")"
tail -n +"$((started + 1))" "$report" >"$WORK/later"
grep -q 'calling init: .*/libdw\.so\.1$' "$WORK/later" || fail "libdw was not loaded for the trace: $(cat "$WORK/later")"
if grep -E 'find library=|calling init: '"$WORK"'/plant/' "$WORK/later"; then
  fail "a trace searched for a library"
fi
kill "$agent"
