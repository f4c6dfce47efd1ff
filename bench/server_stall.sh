#!/usr/bin/env bash
# What a server that cannot be trusted costs a node, measured on the unmodified agent in the
# end-to-end sandbox against the development server:
#
#   clock_behind, clock_ahead   the node's wall clock a day behind / ahead of the server's (the
#                               wall-clock shim); one answer 503 with "Retry-After: now + 120 s"
#                               as an HTTP date: the wait the node logs, the gap to its next
#                               request, and its requests within those 120 s
#   stall, trickle, endless     the server sends its head and stops / a byte every 5 s / a body
#                               without end, to every request, for MINUTES (default 30) once the
#                               node is active: TCP connections per hour, and bytes per day (the
#                               sandbox's loopback traffic, both ways, TLS included; and the body
#                               bytes the server wrote into its sockets, some never sent)
#
#   bench/server_stall.sh SCENARIO [MINUTES]    as root
#
# AGENT_BINARY, TOOLS_DIR and SOURCE_DIR default to this tree's build/normal; WALLCLOCK_SHIFT_LIB
# to its shim; LOGLEVEL (the agent's) to info. To compare two versions, build both and run once
# with each AGENT_BINARY (the development server and the shim from this tree). Scenarios run side
# by side in separate invocations.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
AGENT_BINARY=${AGENT_BINARY:-$SOURCE_DIR/build/normal/vellamor-agent}
TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
WALLCLOCK_SHIFT_LIB=${WALLCLOCK_SHIFT_LIB:-$SOURCE_DIR/build/normal/tests/libwallclock_shift.so}
export SOURCE_DIR AGENT_BINARY TOOLS_DIR WALLCLOCK_SHIFT_LIB
source "$SOURCE_DIR/tests/e2e/lib/sandbox.sh"
sandbox_reexec "$@"
SCENARIO=${1:?usage: $0 clock_behind|clock_ahead|stall|trickle|endless [MINUTES]}
MINUTES=${2:-30}

sandbox_setup
requests=$SB/requests.log
sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after 0 --request-log "$requests"
sandbox_write_config "${LOGLEVEL:-info}"
mode() { sandbox_devserver POST /admin/mode "$1" | grep -q '^{' || sandbox_fail "mode $1 refused"; }
load() { sandbox_devserver GET /admin/load > "$SB/load.json"; }
field() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$SB/load.json" "$1"; }
lo_bytes() { awk '$1 == "lo:" { print $2 }' /proc/net/dev; }  # received on lo = sent on lo

shift_s=0
case $SCENARIO in
  clock_behind) shift_s=-86400 ;;
  clock_ahead) shift_s=86400 ;;
esac
PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" LD_PRELOAD="$WALLCLOCK_SHIFT_LIB" WALLCLOCK_SHIFT_SECONDS=$shift_s \
  "$AGENT_BINARY" "$SB/agent.ini" > >(cat >> "$SB/agent.log") 2>> "$SB/agent.err" &
AGENT_PID=$!
sandbox_wait_status 6 120
# The active node's first fetch, then a report: a steady node.
sandbox_wait_log 'msg="vistrel: Config' 120
sleep 12

echo "binary: $AGENT_BINARY"
case $SCENARIO in
  clock_behind | clock_ahead)
    before=$(wc -l < "$requests")
    mode '{"ALL":{"code":503,"retry_after":120,"retry_after_date":true,"times":1}}'
    got_503() { tail -n +"$((before + 1))" "$requests" | grep -q ' 503 '; }
    sandbox_poll 60 got_503 || sandbox_fail "no request answered 503"
    # The window the server asked for, and a little more for the next request.
    sleep 135
    tail -n +"$((before + 1))" "$requests" | awk -v clock="$SCENARIO" '
      $3 == 503 { t = $1; next }
      t && $1 - t < 120000 { early++ }
      t && !gap { gap = $1 - t }
      END {
        printf "%s: requests within the 120 s asked for: %d; next request after: %s\n", clock, early,
               gap ? sprintf("%.1f s", gap / 1000) : "none within 135 s"
      }'
    echo "the node's logged wait: $(grep -o 'msg="Server requests paused".*' "$SB/agent.log" | head -n 1)"
    ;;
  stall | trickle | endless)
    mode "{\"ALL\":{\"answer\":\"$SCENARIO\"}}"
    load
    c0=$(field connections)
    s0=$(field streamed)
    b0=$(lo_bytes)
    t0=$(date +%s%N)
    sleep $((MINUTES * 60))
    load
    t1=$(date +%s%N)
    b1=$(lo_bytes)
    c1=$(field connections)
    s1=$(field streamed)
    # Each admin request is a connection of its own: the second load's is in c1.
    python3 - "$SCENARIO" "$t0" "$t1" "$((c1 - c0 - 1))" "$((b1 - b0))" "$((s1 - s0))" <<'PY'
import sys
scenario, t0, t1, conns, lo, streamed = sys.argv[1:]
s = (int(t1) - int(t0)) / 1e9
conns, lo, streamed = int(conns), int(lo), int(streamed)
print(f"{scenario}: window {s / 60:.1f} min: {conns} connections ({conns * 3600 / s:.1f} per hour); "
      f"loopback {lo / 2**20:.1f} MiB ({lo * 86400 / s / 2**30:.2f} GiB per day); "
      f"body bytes the server wrote {streamed / 2**20:.1f} MiB ({streamed * 86400 / s / 2**30:.2f} GiB per day)")
PY
    echo "the node's pause records: $(grep -c 'msg="Server requests paused"' "$SB/agent.log" || true) (WARN once)"
    ;;
  *) sandbox_fail "unknown scenario $SCENARIO" ;;
esac
mode '{}'
sandbox_stop_agent 90
