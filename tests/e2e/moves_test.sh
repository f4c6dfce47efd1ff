#!/usr/bin/env bash
# The unmodified agent moved by its server to an address that never answers: a name that does
# not resolve (handed over by the registration answer) and a host that drops every packet (named
# by the server's record as the node is approved). Each case ends with requests at the old server
# again, about five minutes after the move, and prints that time. Both cases run at once, each in
# its own sandbox; the whole run takes six to seven minutes.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"

CASES=(unresolvable dropped)

if [ $# -eq 0 ]; then
  sandbox_run_cases "moves" "${CASES[@]}"
fi

sandbox_reexec "$@"
CASE=$1
sandbox_setup
log=$SB/agent.log
UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
# The fallback waits 5 minutes after the move; the rest is the cycle in progress and a margin.
BACK_WITHIN=420

start() {  # devserver flags...
  sandbox_start_service_manager "$UNITS"
  sandbox_start_devserver --request-log "$SB/requests.log" "$@"
  OLD=127.0.0.1:$DEV_PORT
  sandbox_write_config debug
  sandbox_start_agent
}

state_api() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api"])' "$SB/data/state.json" 2>/dev/null
}
state_api_is() { [ "$(state_api)" = "$1" ]; }
first_request_since() { awk -v t="$1" '$1 >= t { print $1; exit }' "$SB/requests.log"; }

# The instant (Unix ms) of the first log record with the message.
record_ms() {  # message
  python3 - "$log" "$1" <<'PY'
import datetime, sys
for line in open(sys.argv[1], errors="replace"):
    if f'msg="{sys.argv[2]}"' in line:
        stamp = line.split(" ", 1)[0].removeprefix("time=")
        print(int(datetime.datetime.fromisoformat(stamp).timestamp() * 1000))
        break
PY
}

# Waits for the move to $DEAD, said at once, then for requests at the old server.
expect_back() {
  sandbox_wait_log "level=INFO msg=\"Server changed\" server=$DEAD previous=$OLD" 120
  local moved
  moved=$(record_ms "Server changed")
  sandbox_poll "$BACK_WITHIN" bash -c "[ \$(awk -v t=$moved '\$1 >= t' '$SB/requests.log' | wc -l) -ge 1 ]" ||
    sandbox_fail "no request at the old server within $BACK_WITHIN s of the move"
  local back
  back=$(first_request_since "$moved")
  echo "moved to $DEAD: requests at the old server again $(((back - moved) / 1000)) s after the move"
  sandbox_expect "said once at WARN with both addresses" \
    test "$(sandbox_count_log "level=WARN msg=\"Silent server set aside\" server=$OLD silent=$DEAD")" = 1
  sandbox_expect "not before five minutes" test $((back - moved)) -ge 299000
  sandbox_expect "the answered-server file names the old server" test "$(cat "$SB/data/answered-server")" = "$OLD"
  sandbox_expect "the answered-server file is owner-only" test "$(stat -c %a "$SB/data/answered-server")" = 600
  sandbox_expect "the agent lists the file as its own" grep -qx "$SB/data/answered-server" "$SB/data/created-files"
  sandbox_expect "the state file keeps the server's choice" state_api_is "$DEAD"
  # An exchange with the dead address may be under way; it ends at its connect limit.
  sandbox_stop_agent 100
  sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0
  echo "$CASE: all checks passed"
}

case_unresolvable() {
  # The registration answer hands over a name that resolves nowhere.
  DEAD=vellamor-gone.invalid:443
  start --approve-after -1 --api "$DEAD"
  sandbox_expect "the name does not resolve" bash -c "! getent hosts vellamor-gone.invalid"
  expect_back
}

case_dropped() {
  # A host that drops every packet: 192.0.2.1 in a peer namespace of our own, behind a veth pair,
  # whose replies (a reset included) have no way back. A connect times out, never refused. Both
  # ends live inside this case's own network namespace (sandbox_reexec): nothing reaches the host.
  ip netns add peer
  ip link add mv0 type veth peer name mv1
  ip link set mv1 netns peer
  ip addr add 192.0.2.254/24 dev mv0
  ip link set mv0 up
  ip netns exec peer ip addr add 192.0.2.1/24 dev mv1
  ip netns exec peer ip link set mv1 up
  ip netns exec peer ip route add blackhole 192.0.2.254/32
  curl -s --connect-timeout 3 -o /dev/null https://192.0.2.1:443/
  sandbox_expect "a connect to 192.0.2.1 times out (curl status 28)" test $? = 28
  DEAD=192.0.2.1:443
  start --approve-after -1
  sandbox_wait_log 'msg="Node wait approving"' 40
  # The record names the dead host as the node is approved: the poll that brings the approval
  # moves it, and the active node's reports go there.
  local uuid
  uuid=$(cat "$SB/data/uuid")
  sandbox_devserver POST "/admin/node/$uuid" "{\"api\":\"$DEAD\"}" | grep -q '"ok"' || sandbox_fail "edit refused"
  sandbox_devserver POST "/admin/approve/$uuid" '' > /dev/null
  expect_back
}

"case_$CASE"
