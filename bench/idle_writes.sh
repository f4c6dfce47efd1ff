#!/usr/bin/env bash
# What a steady ACTIVATED node writes to its storage in a day. The unmodified agent runs against
# the development server in the end-to-end sandbox (private network and mount namespaces, /etc
# behind an overlay on the sandbox's disk); once the node is active and has taken the server's
# data once, a window of whole fetch periods (one fetch every sixth cycle) is measured:
#   - bytes written: write_bytes of /proc/PID/io (pages the agent dirtied on a real file system;
#     its log goes to a pipe, as to the journal on a device, and does not count);
#   - fsync calls and the files replaced (renames), counted with strace;
#   - the log's bytes at INFO (what the journal would store);
# then extrapolated to 24 hours.
#
#   bench/idle_writes.sh [FETCHES]    as root; FETCHES measured (default 5, about 5 minutes)
#
# AGENT_BINARY, TOOLS_DIR and SOURCE_DIR default to this tree's build/normal. To compare two
# versions, build both and run the script once with each AGENT_BINARY.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
AGENT_BINARY=${AGENT_BINARY:-$SOURCE_DIR/build/normal/vellamor-agent}
TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
export SOURCE_DIR AGENT_BINARY TOOLS_DIR
source "$SOURCE_DIR/tests/e2e/lib/sandbox.sh"
sandbox_reexec "$@"
FETCHES=${1:-5}
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 1; }

sandbox_setup
sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after 0
sandbox_write_config info
sandbox_start_agent_piped

sandbox_wait_status 6 120
strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2 -o "$SB/strace.out" -p "$AGENT_PID" &
STRACE_PID=$!
sandbox_poll 10 test -e "$SB/strace.out" || sandbox_fail "strace did not attach"
# Every fetch refreshes the player's file and says so at INFO.
fetches() { grep -c 'msg="vistrel: Config' "$SB/agent.log" || true; }
sandbox_wait_log 'msg="vistrel: Config' 120 1

io() { sed -n "s/^$1: //p" "/proc/$AGENT_PID/io"; }
start_fetches=$(fetches)
start_bytes=$(io write_bytes)
start_lines=$(wc -l < "$SB/strace.out")
start_log=$(stat -c %s "$SB/agent.log")
start_ns=$(date +%s%N)
# Each fetch period ends with its fetch: the window holds FETCHES whole periods.
sandbox_wait_log 'msg="vistrel: Config' $((FETCHES * 90 + 60)) $((start_fetches + FETCHES))
end_ns=$(date +%s%N)
end_bytes=$(io write_bytes)
end_log=$(stat -c %s "$SB/agent.log")
kill -INT "$STRACE_PID"
wait "$STRACE_PID" 2>/dev/null
sandbox_stop_agent 40

tail -n +"$((start_lines + 1))" "$SB/strace.out" > "$SB/window.out"
python3 - "$SB/window.out" "$start_ns" "$end_ns" "$start_bytes" "$end_bytes" "$FETCHES" "$AGENT_BINARY" \
  "$start_log" "$end_log" <<'PY'
import collections, os, re, sys
path, t0, t1, b0, b1, fetches, binary, l0, l1 = sys.argv[1:]
seconds = (int(t1) - int(t0)) / 1e9
written = int(b1) - int(b0)
fsyncs, replaced = 0, collections.Counter()
for line in open(path):
    if re.search(r"\b(fsync|fdatasync)\(", line) and "= 0" in line:
        fsyncs += 1
    m = re.search(r"rename(?:at2?)?\(.*\"([^\"]+)\"[^\"]*\)\s*=\s*0", line)
    if m:
        replaced[os.path.basename(m.group(1))] += 1
day = 86400 / seconds
print(f"agent: {binary}")
print(f"window: {seconds:.0f} s, {fetches} fetches")
print(f"bytes written: {written} in the window, {written * day / 1e6:.2f} MB per day")
print(f"fsync calls: {fsyncs} in the window, {fsyncs * day:.0f} per day")
total = sum(replaced.values())
print(f"files replaced: {total} in the window, {total * day:.0f} per day")
for name, n in sorted(replaced.items()):
    print(f"  {name}: {n * day:.0f} per day")
logged = int(l1) - int(l0)
print(f"log at INFO: {logged} bytes in the window, {logged * day / 1e6:.2f} MB per day")
PY
