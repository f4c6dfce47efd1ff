#!/usr/bin/env bash
# The unmodified agent moved by its server to an address that never answers: a name that does
# not resolve (handed over by the registration answer) and a host that drops every packet (named
# by the server's record as the node is approved); and to an address where something answers,
# but not as the node's server (named by the record likewise): a proxy's 502 page, 503 with
# Retry-After, a server that does not know the node (404 with JSON), a web server's 404 and 200
# pages, a redirect to a third host, a head and then a stall. Each case ends with requests at the
# old server again, about five minutes after the move, and prints that time; the answered-server
# file still names the old server. All cases run at once, each in its own sandbox; the whole run
# takes seven to eight minutes.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"

CASES=(unresolvable dropped proxy_502_html busy_503_retry_after unknown_node_404_json web_404_html
       web_200_html redirect_third_host head_then_stall)

if [ $# -eq 0 ]; then
  sandbox_run_cases "moves" "${CASES[@]}"
fi

sandbox_reexec "$@"
CASE=$1
sandbox_setup
log=$SB/agent.log
UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
# The fallback waits 5 minutes after the move; the rest is the cycle in progress (an exchange
# with a stalled answer takes its whole minute) and a margin.
BACK_WITHIN=450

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
  echo "$CASE: moved to $DEAD: requests at the old server again $(((back - moved) / 1000)) s after the move"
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

# The record names the new address as the node is approved: the poll that brings the approval
# moves it, and the active node's reports go there.
approve_and_move() {
  sandbox_wait_log 'msg="Node wait approving"' 40
  local uuid
  uuid=$(cat "$SB/data/uuid")
  sandbox_devserver POST "/admin/node/$uuid" "{\"api\":\"$DEAD\"}" | grep -q '"ok"' || sandbox_fail "edit refused"
  sandbox_devserver POST "/admin/approve/$uuid" '' > /dev/null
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
  approve_and_move
  expect_back
}

# The new address: a second development server on this host, which does not know the node, in
# the given test mode (none: its own answers). Sets DEAD; NEW_LOG is its request log.
start_new_address() {  # [mode JSON]
  local mode=() port_file=$SB/new.port
  [ $# -gt 0 ] && mode=(--mode "$1")
  NEW_LOG=$SB/new-requests.log
  "$DEVSERVER" --host 127.0.0.1 --port 0 --port-file "$port_file" --cert "$SB/ca/server.pem" \
    --key "$SB/ca/server.key" --request-log "$NEW_LOG" "${mode[@]}" > "$SB/new-devserver.log" 2>&1 &
  sandbox_wait_file "$port_file" 10 || sandbox_fail "the new address's server did not start"
  DEAD=127.0.0.1:$(cat "$port_file")
}

# Something answers at the new address, never as the node's server: the move is undone as if
# nothing answered, and the address never becomes the one to fall back to.
answers_not_as_server() {  # [mode JSON]
  start --approve-after -1
  start_new_address "$@"
  approve_and_move
  sandbox_wait_log "level=INFO msg=\"Server changed\" server=$DEAD previous=$OLD" 120
  sandbox_poll 60 bash -c "[ -s '$NEW_LOG' ]" || sandbox_fail "no request at the new address"
  sandbox_expect "the answered-server file names the old server once the new one has answered" \
    test "$(cat "$SB/data/answered-server")" = "$OLD"
  expect_back
  sandbox_expect "the new address was asked at least 3 times ($(wc -l < "$NEW_LOG"))" \
    test "$(wc -l < "$NEW_LOG")" -ge 3
}

case_proxy_502_html() { answers_not_as_server '{"ALL":{"code":502,"answer":"html"}}'; }
case_busy_503_retry_after() { answers_not_as_server '{"ALL":{"code":503,"retry_after":30}}'; }
case_unknown_node_404_json() { answers_not_as_server; }
case_web_404_html() { answers_not_as_server '{"ALL":{"code":404,"answer":"html"}}'; }
case_web_200_html() { answers_not_as_server '{"ALL":{"code":200,"answer":"html"}}'; }
# Another host: the node's credentials may not follow, and the redirect is refused.
case_redirect_third_host() {
  answers_not_as_server '{"ALL":{"answer":"redirect","code":307,"location":"https://localhost:9"}}'
}
case_head_then_stall() { answers_not_as_server '{"ALL":{"answer":"stall"}}'; }

"case_$CASE"
