#!/usr/bin/env bash
# The operator's side of a node with the unmodified agent: --check-config answers exactly as a
# start and writes nothing; one agent per node (a second one refuses before it touches a file
# and names the first; after a kill -9 of the first a new one starts at once); psk.txt and
# meridane.conf follow the node's identity at start after a move (another node's files restored);
# --set-server on a stopped node, then a start that reports to that server.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup

sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after 0 --state-file "$SB/first-server.json" --request-log "$SB/first-requests.log"
FIRST_PORT=$DEV_PORT
FIRST_PID=$DEVSERVER_PID
sandbox_write_config debug
log=$SB/agent.log

# Everything an agent could write: type, bits, size, inode and modification time of each entry.
tree() {
  find "$SB/data" "$SB/wg" "$SB/stunnel" "$SB/settings" /etc/vistrel "$SB"/*.ini -printf '%p %y %m %s %i %T@\n' 2>/dev/null | sort
}
run_agent() {  # arguments...; sets RUN_STATUS, RUN_OUT, RUN_ERR (the stamp taken off)
  PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" "$AGENT_BINARY" "$@" > "$SB/run.out" 2> "$SB/run.err"
  RUN_STATUS=$?
  RUN_OUT=$(cat "$SB/run.out")
  RUN_ERR=$(sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$SB/run.err")
}

# --- --check-config: a start's answer, nothing written --------------------------------------
cp "$SB/agent.ini" "$SB/typo.ini"
printf '[service\nwireguard = wg-quick@meridane\n' >> "$SB/typo.ini"
cp "$SB/agent.ini" "$SB/stray.ini"
printf 'api 127.0.0.1:1\n' >> "$SB/stray.ini"
mkdir "$SB/conf.d"
for f in "$SB/typo.ini" "$SB/stray.ini" "$SB/conf.d" "$SB/none.ini" "$SB/agent.ini"; do
  before=$(tree)
  run_agent --check-config "$f"
  check_status=$RUN_STATUS check_err=$RUN_ERR check_out=$RUN_OUT
  sandbox_expect "check of $(basename "$f") writes nothing" test "$(tree)" = "$before"
  sandbox_expect "check of $(basename "$f") prints nothing on standard output" test -z "$check_out"
  if [ "$f" = "$SB/agent.ini" ]; then
    sandbox_expect "check of a good file exits 0 quietly" test "$check_status:$check_err" = "0:"
    continue
  fi
  run_agent "$f"
  sandbox_expect "check of $(basename "$f") exits as a start ($check_status)" test "$check_status" = 1 -a "$RUN_STATUS" = 1
  sandbox_expect "check of $(basename "$f") says what a start says: $check_err" test "$check_err" = "$RUN_ERR"
done
run_agent --check-config "$SB/typo.ini"
sandbox_expect "a typo is named with its line" test "$RUN_ERR" = "Fail to read $SB/typo.ini: line 22: section name without closing bracket"

# --- One agent per node ------------------------------------------------------------------------
sandbox_start_agent
FIRST_AGENT=$AGENT_PID
sandbox_wait_log 'msg="Node activated"' 60
sandbox_expect "the lock names the agent" test "$(cat "$SB/data/agent.lock")" = "$FIRST_AGENT"
# Frozen, so that nothing it does can hide what the second one might write.
kill -STOP "$FIRST_AGENT"
before=$(tree)
run_agent "$SB/agent.ini"
after=$(tree)
sandbox_expect "a second agent exits 1" test "$RUN_STATUS" = 1
sandbox_expect "it names the running one: $RUN_ERR" test "$RUN_ERR" = "Agent already running: pid $FIRST_AGENT holds $SB/data/agent.lock"
sandbox_expect "it touched no file" test "$after" = "$before"
run_agent --set-server 127.0.0.1:1 "$SB/agent.ini"
sandbox_expect "--set-server refuses a running agent and names it" \
  bash -c "[ $RUN_STATUS = 1 ] && grep -qF 'Agent running: pid $FIRST_AGENT holds' <<<'$RUN_ERR' && grep -qF 'stop it first' <<<'$RUN_ERR'"
sandbox_expect "and touched no file" test "$(tree)" = "$before"
kill -CONT "$FIRST_AGENT"

# A kill -9 leaves no stale lock: the next agent starts at once.
kill -KILL "$FIRST_AGENT"
wait "$FIRST_AGENT" 2>/dev/null
: > "$SB/agent.err"
sandbox_start_agent
lock_is_new() { [ "$(cat "$SB/data/agent.lock" 2>/dev/null)" = "$AGENT_PID" ]; }
sandbox_poll 10 lock_is_new || sandbox_fail "the agent after a kill -9 did not take the lock"
sandbox_wait_log 'msg="Status posting OK"' 40 "$(($(sandbox_count_log 'msg="Status posting OK"') + 1))"
sandbox_expect "it was not refused" test ! -s "$SB/agent.err"
sandbox_stop_agent 40
sandbox_expect "it stopped with status 0" test "$AGENT_STATUS" = 0

# --- A move: another node's tunnel files restored beside this node's identity -----------------
uuid=$(cat "$SB/data/uuid")
token=$(cat "$SB/data/token")
own_line="$uuid:$(printf %s "$token" | sha256sum | cut -d' ' -f1)"
own_key=$(tr -d '\n' < "$SB/wg/privatekey")
other_key=$(wg genkey)
printf '0190a5e4-7c2b-7def-8a3b-ba9876543210:%064d\n' 0 > "$SB/stunnel/psk.txt"
chown stunnel4: "$SB/stunnel/psk.txt"
sed -i "s#^PrivateKey = .*#PrivateKey = $other_key#" "$SB/wg/meridane.conf"
: > "$log"
sandbox_start_agent
sandbox_wait_log 'msg="stunnel: PSK rewritten"' 30
sandbox_wait_log 'msg="wireguard: Config rewritten"' 30
sandbox_expect "psk.txt holds this node's line again" test "$(cat "$SB/stunnel/psk.txt")" = "$own_line"
sandbox_expect "psk.txt still belongs to stunnel4, 0600" test "$(stat -c '%U %a' "$SB/stunnel/psk.txt")" = "stunnel4 600"
sandbox_expect "meridane.conf holds this node's key again" grep -qxF "PrivateKey = $own_key" "$SB/wg/meridane.conf"
sandbox_expect "said at INFO, naming another node" grep -q 'level=INFO msg="stunnel: PSK rewritten" file=[^ ]* was="another node"' "$log"
sandbox_wait_log 'msg="Main running"' 30
sandbox_expect "at start: ahead of the first cycle" bash -c \
  "[ \$(grep -n 'msg=\"stunnel: PSK rewritten\"' '$log' | cut -d: -f1) -lt \$(grep -n 'msg=\"Main running\"' '$log' | head -n1 | cut -d: -f1) ]"
sandbox_expect "no key in the log" bash -c "! grep -qF -e '$own_key' -e '$other_key' -e '${own_line#*:}' '$log'"
python3 - "$log" <<'PY'
import re, sys, datetime
def at(msg):
    for line in open(sys.argv[1]):
        if f'msg="{msg}"' in line:
            return datetime.datetime.fromisoformat(re.search(r"time=(\S+)", line).group(1).replace("Z", "+00:00"))
print(f"figure: psk.txt right {(at('stunnel: PSK rewritten') - at('Starting agent')).total_seconds() * 1000:.0f} ms after \"Starting agent\"")
PY
sandbox_stop_agent 40

# --- --set-server on a stopped node, then a start that reports there --------------------------
kill -TERM "$FIRST_PID"
wait "$FIRST_PID" 2>/dev/null
cp "$SB/first-server.json" "$SB/second-server.json"
DEV_PORT=0
sandbox_start_devserver --approve-after 0 --state-file "$SB/second-server.json" --request-log "$SB/second-requests.log"
SECOND="127.0.0.1:$DEV_PORT"
sandbox_expect "the servers differ" test "$DEV_PORT" != "$FIRST_PORT"
run_agent --set-server "$SECOND" "$SB/agent.ini"
sandbox_expect "--set-server exits 0 ($RUN_ERR)" test "$RUN_STATUS" = 0
sandbox_expect "it says what it did" grep -qF "$SB/data/state.json: api $SECOND (was 127.0.0.1:$FIRST_PORT)" <<<"$RUN_OUT"
sandbox_expect "state.json names the server" python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["api"] != sys.argv[2])' "$SB/data/state.json" "$SECOND"
sandbox_expect "state.json stays 0600" test "$(stat -c %a "$SB/data/state.json")" = 600
sandbox_expect "answered-server holds it, 0600" test "$(cat "$SB/data/answered-server"):$(stat -c %a "$SB/data/answered-server")" = "$SECOND:600"
sandbox_expect "both are listed for a purge" bash -c "grep -qxF '$SB/data/answered-server' '$SB/data/created-files' && grep -qxF '$SB/data/state.json' '$SB/data/created-files'"
: > "$log"
sandbox_start_agent
sandbox_wait_log 'msg="Status posting OK"' 40
sandbox_expect "the start uses that server" grep -q "msg=\"Server in use\" server=$SECOND from=\"state file\"" "$log"
sandbox_expect "agent.ini's other address is named" grep -q "msg=\"Configured server set aside\" server=$SECOND configured=127.0.0.1:$FIRST_PORT" "$log"
sandbox_expect "the second server heard the report" grep -q " POST 202 $uuid " "$SB/second-requests.log"
sandbox_stop_agent 40
sandbox_expect "stopped with status 0" test "$AGENT_STATUS" = 0
echo "operator: all checks passed"
