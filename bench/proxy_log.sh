#!/usr/bin/env bash
# What an active node logs in a day at INFO while a broken proxy stands in front of its server
# and answers every request with the same 502 page. The unmodified agent runs against the
# development server in the end-to-end sandbox; once the node is active and has fetched once,
# every node request is answered with the page, and a window is measured:
#   - the log's bytes, the node's requests and the bytes per failed request;
#   - per day as measured (the window starts with the backoff's growth, so this is high), and in
#     the steady state of the backoff (one request per half its cap on average, full jitter);
#   - the longest line.
#
#   bench/proxy_log.sh [SECONDS]    as root; the window (default 900)
#
# AGENT_BINARY, TOOLS_DIR and SOURCE_DIR default to this tree's build/normal.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
AGENT_BINARY=${AGENT_BINARY:-$SOURCE_DIR/build/normal/vellamor-agent}
TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
export SOURCE_DIR AGENT_BINARY TOOLS_DIR
source "$SOURCE_DIR/tests/e2e/lib/sandbox.sh"
sandbox_reexec "$@"
WINDOW=${1:-900}
# The agent's backoff cap, in seconds.
CAP=300

sandbox_setup
sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after 0
sandbox_write_config info
sandbox_start_agent_piped

sandbox_wait_status 6 120
sandbox_wait_log 'msg="vistrel: Config' 120 1

requests() {
  sandbox_devserver GET /admin/stats |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["requests"]; print(r["PUT"]+r["POST"]+r["GET"])'
}
start_requests=$(requests)
start_log=$(stat -c %s "$SB/agent.log")
sandbox_devserver POST /admin/mode '{"ALL":{"answer":"html","code":502}}' > /dev/null
sleep "$WINDOW"
end_requests=$(requests)
end_log=$(stat -c %s "$SB/agent.log")
sandbox_stop_agent 40

python3 - "$WINDOW" "$CAP" "$start_requests" "$end_requests" "$start_log" "$end_log" "$SB/agent.log" \
  "$AGENT_BINARY" <<'PY'
import sys
window, cap, r0, r1, l0, l1 = map(int, sys.argv[1:7])
path, binary = sys.argv[7:9]
requests = r1 - r0
logged = l1 - l0
longest = max((len(line) for line in open(path, "rb")), default=0)
print(f"agent: {binary}")
print(f"window: {window} s of 502 answers, {requests} requests, {logged} bytes logged at INFO")
if requests:
    per = logged / requests
    print(f"per failed request: {per:.0f} bytes")
    print(f"per day as measured: {logged * 86400 / window / 1e6:.3f} MB")
    print(f"per day at the backoff cap ({cap} s, a request every {cap / 2:.0f} s on average): "
          f"{per * 86400 / (cap / 2) / 1e6:.3f} MB")
    print(f"per day at a request every 10 s (no backoff): {per * 8640 / 1e6:.2f} MB")
print(f"longest line: {longest} bytes")
PY
