#!/usr/bin/env bash
# The unmodified agent against a server whose clock and whose answers cannot be trusted: a node
# whose wall clock is a day behind or a day ahead of the server's (a shim moves only the agent's
# wall clock) honours a Retry-After date as the server meant it; a server that sends its head
# and stops, one that trickles its body, and one whose body never ends each count as failing, so
# that the node gives it room, and the status line says why while it fails; a CA that does not
# sign the server's certificate is named in the log and the status line. Each case runs in its
# own sandbox, all at once.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"

CASES=(clock_behind clock_ahead head_then_silence trickle endless_body wrong_ca)

if [ $# -eq 0 ]; then
  [ -n "${WALLCLOCK_SHIFT_LIB:-}" ] && [ -f "$WALLCLOCK_SHIFT_LIB" ] ||
    { echo "WALLCLOCK_SHIFT_LIB must name the wall-clock shim (the build's tests/libwallclock_shift.so)" >&2; exit 1; }
  sandbox_run_cases "server stall" "${CASES[@]}"
fi

sandbox_reexec "$@"
CASE=$1
sandbox_setup
log=$SB/agent.log
requests=$SB/requests.log
notes=$SB/notify.log
UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service

mode() { sandbox_devserver POST /admin/mode "$1" | grep -q '^{' || sandbox_fail "mode $1 refused"; }
load() {  # python expression over the load record j
  sandbox_devserver GET /admin/load | python3 -c "import json,sys; j=json.load(sys.stdin); print($1)"
}

# The service manager's side of NOTIFY_SOCKET: one line per datagram, assignments joined by '|'.
notify_listener() {
  python3 - "$SB/notify.sock" "$notes" <<'PY' &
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
}
# The status text last sent.
status_text() { grep -o 'STATUS=[^|]*' "$notes" 2>/dev/null | tail -n 1; }
status_has() { status_text | grep -qF -- "$1"; }
wait_status_text() {  # fixed text, timeout seconds
  sandbox_poll "$2" status_has "$1" || sandbox_fail "status text without '$1' within $2 s: $(status_text)"
}

# An approved node on a server that behaves, then active; the arguments (NAME=value) are the
# agent's own extra environment.
start_active() {  # env assignments for the agent...
  notify_listener
  sandbox_start_service_manager "$UNITS"
  sandbox_start_devserver --approve-after 0 --request-log "$requests"
  sandbox_write_config debug
  # As sandbox_start_agent, with the extra environment for the agent alone.
  env "$@" NOTIFY_SOCKET="$SB/notify.sock" PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" \
    "$AGENT_BINARY" "$SB/agent.ini" >> "$SB/agent.log" 2>> "$SB/agent.err" &
  AGENT_PID=$!
  sandbox_wait_status 6 90
  sandbox_wait_log 'msg="Tunnel OK"' 60
}

# Request-log lines since line N (1-based): "<arrival ms> <method> <code> <uuid> <until ms> <early>".
lines_after() { tail -n +"$(($1 + 1))" "$requests"; }

# A Retry-After date of "now + 40 s" by the server's clock, answered to one request: the next one
# comes no earlier and not much later, whatever the node's own clock says.
retry_after_date() {  # shift in seconds of the node's wall clock
  start_active LD_PRELOAD="$WALLCLOCK_SHIFT_LIB" WALLCLOCK_SHIFT_SECONDS="$1"
  # The shim is in force: the log's times are the node's clock.
  local logged
  logged=$(date -u -d "$(sed -n 's/^time=\([^ ]*\) .*/\1/p' "$log" | tail -n 1)" +%s)
  sandbox_expect "the node's clock is off by $1 s" \
    test $(( (logged - $(date -u +%s) - $1) * (logged - $(date -u +%s) - $1) )) -lt 3600
  local before
  before=$(wc -l < "$requests")
  mode '{"ALL":{"code":503,"retry_after":40,"retry_after_date":true,"times":1}}'
  got_503() { lines_after "$before" | grep -q ' 503 '; }
  sandbox_poll 40 got_503 || sandbox_fail "no request answered 503"
  after_503() { lines_after "$before" | awk '$3 == 503 { seen = 1; next } seen { found = 1 } END { exit !found }'; }
  sandbox_poll 120 after_503 || sandbox_fail "no request within 120 s of the Retry-After answer"
  local gap
  gap=$(lines_after "$before" | awk '$3 == 503 { t = $1; next } t { print $1 - t; exit }')
  sandbox_expect "next request $gap ms after the answer asked for 40 s" test "$gap" -ge 39000 -a "$gap" -le 70000
  sandbox_expect "no request came early" test "$(load 'j["early"]')" = 0
  sandbox_expect "the wait was logged" grep -q 'level=WARN msg="Server requests paused"' "$log"
}

# A server that starts its answers and never ends them: each exchange counts as failed, so after
# three the requests wait; the status line says why; the report's failure defers the fetch; the
# tunnel is looked after in every cycle; once the server answers again, so does the node.
failing_body() {  # answer, cause (log and status line), the logged body's start after "body=", timeout s
  local answer=$1 cause=$2 body=$3 limit=$4
  start_active
  sandbox_wait_log 'msg="Status getting OK"' 60
  local marker
  marker=$(wc -l < "$requests")
  mode "{\"ALL\":{\"answer\":\"$answer\"}}"
  sandbox_wait_log 'level=WARN msg="Server requests paused"' "$limit"
  sandbox_expect "the cut answer is logged with its cause" \
    grep -qF "msg=\"Malformed response\" method=POST URL=https://127.0.0.1:$DEV_PORT/node/" "$log"
  sandbox_expect "the cause is '$cause'" grep -qF "cause=\"$cause\"" "$log"
  sandbox_expect "the body as far as it came" grep -qF "body=$body" "$log"
  wait_status_text "server 127.0.0.1:$DEV_PORT: $cause" 30
  # A fetch due in the cycle whose report failed is not sent: at most one GET, caught by the
  # change of mode between a report and its fetch.
  local gets
  gets=$(lines_after "$marker" | awk '$2 == "GET"' | wc -l)
  sandbox_expect "no fetch after a failed report ($gets)" test "$gets" -le 1
  # Every cycle whose report failed still checked the tunnel.
  local unchecked
  unchecked=$(awk '/msg="Main running"/ { if (failed && !tunnel) n++; failed = 0; tunnel = 0 }
                   /msg="Status posting failed"/ { failed = 1 } /msg="Tunnel OK"/ { tunnel = 1 }
                   END { print n + 0 }' "$log")
  sandbox_expect "the tunnel is checked in every cycle whose report failed" test "$unchecked" = 0
  mode '{}'
  sandbox_wait_log 'level=INFO msg="Server answers again"' 360
  status_clear() { ! status_text | grep -q ': '; }
  sandbox_poll 30 status_clear || sandbox_fail "the status line still names a failure: $(status_text)"
  echo "ok: the status line no longer names a failure"
}

case $CASE in
  clock_behind) retry_after_date -86400 ;;
  clock_ahead) retry_after_date 86400 ;;
  head_then_silence)
    failing_body stall "answer cut short: timed out waiting for the answer" '""' 330 ;;
  trickle)
    failing_body trickle "answer cut short: timed out waiting for the answer" '"{\"status\":' 330 ;;
  endless_body)
    failing_body endless "answer over 1048576 bytes" xxxx 120
    # Each failed exchange read its capped share; the pause kept the total down.
    streamed=$(load 'j["streamed"]')
    echo "streamed $streamed bytes" ;;
  wrong_ca)
    # The bundle [api] ca names is not the one that signed the server's certificate.
    notify_listener
    bash "$SOURCE_DIR/scripts/make-test-ca" "$SB/other-ca" >/dev/null
    sandbox_start_service_manager "$UNITS"
    sandbox_start_devserver --approve-after 0
    sandbox_write_config info
    sed -i "s|^version = 3|version = 3\nca = $SB/other-ca/ca.pem|" "$SB/agent.ini"
    NOTIFY_SOCKET="$SB/notify.sock" sandbox_start_agent
    sandbox_wait_log 'msg="HTTP request failed"' 240
    sandbox_expect "the log names the bundle" \
      grep -qF "level=ERROR msg=\"HTTP request failed\" method=PUT URL=https://127.0.0.1:$DEV_PORT/node/" "$log"
    sandbox_expect "with the cause" grep -qF "cause=\"certificate not trusted by $SB/other-ca/ca.pem (" "$log"
    wait_status_text "SETUPPED" 30
    wait_status_text "server 127.0.0.1:$DEV_PORT: certificate not trusted by $SB/other-ca/ca.pem" 30 ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac

sandbox_stop_agent 90
sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0
[ -s "$SB/data/token" ] && sandbox_expect "token never in the log" bash -c "! grep -qF \"\$(cat '$SB/data/token')\" '$log'"
echo "$CASE: all checks passed"
