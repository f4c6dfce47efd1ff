#!/usr/bin/env bash
# A reload never takes what the next start would refuse, with the unmodified agent: two nodes run
# side by side; the first one's agent.ini is pointed at the second node's data directory, at one
# that others can write and at one that is missing, and each hangup is refused (ERROR "Reload
# refused" with the start's own line): the first agent keeps its identity, lock and reports, and
# its status text keeps the reason until a reload passes. --check-config refuses the same files
# and passes beside the agent it reloads. A configuration path turned into a FIFO ends the agent
# at once with status 1 rather than holding its re-read.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup
# The second node's tunnel address, as the development server hands it out.
ip addr add 10.100.0.3/32 dev lo

python3 - "$SB/notify.sock" "$SB/notify.log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        msg = s.recv(4096).decode()
        out.write(msg.strip("\n").replace("\n", "|") + "\n")
        out.flush()
PY
sandbox_poll 10 test -S "$SB/notify.sock" || sandbox_fail "notify listener did not start"

sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after 0 --request-log "$SB/requests.log"
sandbox_write_config debug
log=$SB/agent.log
A_INI=$SB/agent.ini
B=$SB/b
mkdir -p "$B"/{settings,data,wg,stunnel}
sed -e "s#$SB/settings#$B/settings#; s#$SB/data#$B/data#; s#$SB/wg#$B/wg#; s#$SB/stunnel#$B/stunnel#" \
  "$A_INI" > "$B/agent.ini"

NOTIFY_SOCKET="$SB/notify.sock" sandbox_start_agent
A_PID=$AGENT_PID
PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" "$AGENT_BINARY" "$B/agent.ini" >> "$B/agent.log" 2>&1 &
B_PID=$!
sandbox_wait_log 'msg="Node activated"' 90
b_active() { grep -q 'msg="Node activated"' "$B/agent.log"; }
sandbox_poll 90 b_active || sandbox_fail "the second node did not become active"
uuid_a=$(cat "$SB/data/uuid")
uuid_b=$(cat "$B/data/uuid")
sandbox_expect "two nodes" test -n "$uuid_a" -a -n "$uuid_b" -a "$uuid_a" != "$uuid_b"

run_agent() {  # arguments...; sets RUN_STATUS, RUN_OUT, RUN_ERR (the stamp taken off)
  "$AGENT_BINARY" "$@" > "$SB/run.out" 2> "$SB/run.err"
  RUN_STATUS=$?
  RUN_OUT=$(cat "$SB/run.out")
  RUN_ERR=$(sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$SB/run.err")
}
point_at() { sed -i "s#^data = .*#data = $1#" "$A_INI"; }
open_dir=$SB/open
mkdir "$open_dir" && chmod 0777 "$open_dir"
rule="; the data directory and every directory above it must belong to root and be writable by no other user"

# --- The check beside the running agents --------------------------------------------------------
env -u MAINPID "$AGENT_BINARY" --check-config "$A_INI" > /dev/null 2>&1
sandbox_expect "by hand, the check of the first agent's own file passes beside it" test $? = 0
MAINPID=$A_PID "$AGENT_BINARY" --check-config "$A_INI" > /dev/null 2>&1
sandbox_expect "as the unit's reload of it (MAINPID), too" test $? = 0
MAINPID=$B_PID run_agent --check-config "$A_INI"
sandbox_expect "as a reload of another agent, it names the holder: $RUN_ERR" \
  test "$RUN_STATUS:$RUN_ERR" = "1:Agent already running: pid $A_PID holds $SB/data/agent.lock"

# --- Refused reloads ------------------------------------------------------------------------------
expect_refused() {  # data directory, the start's line
  local data=$1 why=$2 refused posts
  point_at "$data"
  MAINPID=$A_PID run_agent --check-config "$A_INI"
  sandbox_expect "the check refuses $data: $RUN_ERR" test "$RUN_STATUS:$RUN_ERR" = "1:$why"
  refused=$(sandbox_count_log 'msg="Reload refused"')
  posts=$(sandbox_count_log 'msg="Status posting OK"')
  kill -HUP "$A_PID"
  sandbox_wait_log 'msg="Reload refused"' 30 $((refused + 1))
  sandbox_expect "refused at ERROR with the start's line" \
    grep -qF "level=ERROR msg=\"Reload refused\" path=$A_INI error=\"$why\"" "$log"
  sandbox_wait_log 'msg="Status posting OK"' 60 $((posts + 2))
  sandbox_expect "the agent runs on" kill -0 "$A_PID"
  sandbox_expect "its lock stays in its own data directory" test "$(cat "$SB/data/agent.lock")" = "$A_PID"
  sandbox_expect "its state file still names its own node" grep -qF "\"uuid\": \"$uuid_a\"" "$SB/data/state.json"
  local status_text
  status_text=$(grep -a 'STATUS=' "$SB/notify.log" | tail -n 1)
  sandbox_expect "the status text keeps the reason: ${status_text##*·}" \
    grep -qF "reload refused: $why" <<< "$status_text"
}
expect_refused "$B/data" "Agent already running: pid $B_PID holds $B/data/agent.lock"
expect_refused "$open_dir" "Data directory problem: $open_dir is writable by its group and others (mode 0777)$rule"
expect_refused "$SB/gone" "Data directory problem: stat $SB/gone: No such file or directory"
sandbox_expect "the first agent never logged the second node's UUID" bash -c "! grep -qF '$uuid_b' '$log'"
sandbox_expect "the second node's files are untouched by it" test "$(cat "$B/data/agent.lock")" = "$B_PID"
sandbox_expect "the second node reports as itself" grep -q " POST 202 $uuid_b " "$SB/requests.log"
since=$(grep -c " POST 202 $uuid_a " "$SB/requests.log")
sandbox_expect "the first node went on reporting as itself ($since reports)" test "$since" -ge 6

# --- Mended: the reload passes and the reason goes --------------------------------------------
point_at "$SB/data"
rereads=$(sandbox_count_log 'msg="Re-read configs"')
refused=$(sandbox_count_log 'msg="Reload refused"')
kill -HUP "$A_PID"
sandbox_wait_log 'msg="Re-read configs"' 30 $((rereads + 1))
last_status_clear() { ! grep -a 'STATUS=' "$SB/notify.log" | tail -n 1 | grep -qF 'reload refused'; }
sandbox_poll 60 last_status_clear || sandbox_fail "the status text still names a refusal"
echo "ok: the status text no longer names a refusal"
sandbox_expect "no refusal this time" test "$(sandbox_count_log 'msg="Reload refused"')" = "$refused"

# --- A FIFO in the file's place: the re-read ends the agent at once --------------------------------
rm "$A_INI" && mkfifo "$A_INI"
kill -HUP "$A_PID"
sandbox_poll 20 sandbox_agent_gone || sandbox_fail "the agent hangs on a FIFO"
wait "$A_PID"
sandbox_expect "it ended with status 1" test $? = 1
sandbox_expect "saying why" grep -qF "msg=\"Reading config failed\" path=$A_INI error=\"$A_INI is a FIFO, not a regular file\"" "$log"

kill -TERM "$B_PID"
wait "$B_PID"
sandbox_expect "the second agent stopped with status 0" test $? = 0
echo "reload: all checks passed"
