#!/usr/bin/env bash
# What the unmodified agent tells the service manager through NOTIFY_SOCKET: READY with the
# node's status text once prepared, every change of that text (status, node, server, last
# report, tunnel), one WATCHDOG per cycle, RELOADING then READY around a hangup re-read, STOPPING
# when the stop request is taken. A socket nobody listens on changes nothing.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup

# The service manager's side: one line per datagram, its assignments joined by '|'.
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

UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_service_manager "$UNITS"
sandbox_start_devserver --approve-after 2
sandbox_write_config debug
NOTIFY_SOCKET="$SB/notify.sock" sandbox_start_agent

sandbox_wait_log 'msg="Node activated"' 60
sandbox_wait_log 'msg="Tunnel OK"' 30
notes=$SB/notify.log
notes_have() { [ "$(grep -cxF -- "$1" "$notes" 2>/dev/null)" -ge "$2" ]; }

kill -HUP "$AGENT_PID"
sandbox_poll 20 notes_have "READY=1" 1 || sandbox_fail "no READY after the re-read"
sandbox_wait_log 'msg="Cicle finished"' 30 $(( $(sandbox_count_log 'msg="Cicle finished"') + 1 ))
sandbox_stop_agent 40
sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0

cycles=$(sandbox_count_log 'msg="Cicle finished"')
uuid=$(cat "$SB/data/uuid")
sandbox_expect "notifications in order ($cycles cycles)" python3 - "$notes" "$cycles" "$uuid" "127.0.0.1:$DEV_PORT" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
cycles, uuid, server = int(sys.argv[2]), sys.argv[3], sys.argv[4]
sep = " \u00b7 "
text = re.compile(r"(?:READY=1\|)?STATUS=([A-Z]+)" + re.escape(sep + "node " + uuid + sep + "server " + server + sep) +
                  r"(?:no report yet|last report \d\d:\d\d:\d\d)(" + re.escape(sep) + r"tunnel (?:ok|down))?")
assert text.fullmatch(lines[0]) and lines[0].startswith("READY=1|STATUS=NEW" + sep), lines[:3]
# Every status once, in the order the node went through them, up to the re-read; the text may
# change in between (the last report), never with a status out of order.
reload_at = next(i for i, l in enumerate(lines) if l.startswith("RELOADING=1|"))
statuses = []
for l in lines[1:reload_at]:
    if l.startswith("STATUS="):
        m = text.fullmatch(l)
        assert m, l
        if not statuses or statuses[-1] != m.group(1):
            statuses.append(m.group(1))
assert statuses == ["SETUPPED", "WAITING", "APPROVED", "CONNECTED", "CONFIGURED", "ACTIVATED"], statuses
assert re.fullmatch(r"RELOADING=1\|MONOTONIC_USEC=[1-9][0-9]*", lines[reload_at]), lines[reload_at]
after = [l for l in lines[reload_at + 1:] if l != "WATCHDOG=1"]
assert after[0] == "READY=1", after
assert lines.count("READY=1") == 1, lines
# Once active, the text says the tunnel is up.
assert any(l.endswith(sep + "tunnel ok") for l in lines), lines
# Sent when the text changes, not every cycle: never twice the same text in a row.
texts = [l.split("STATUS=", 1)[1] for l in lines if "STATUS=" in l]
assert all(a != b for a, b in zip(texts, texts[1:])), texts
# One watchdog per finished cycle, none before the first cycle could end, the stop last.
assert lines.count("WATCHDOG=1") == cycles, (lines.count("WATCHDOG=1"), cycles)
assert lines.index("WATCHDOG=1") > next(i for i, l in enumerate(lines) if l.startswith("STATUS=WAITING")), lines
assert lines[-1] == "STOPPING=1" and lines.count("STOPPING=1") == 1, lines[-3:]
known = re.compile(r"READY=1|WATCHDOG=1|STOPPING=1|RELOADING=1\|MONOTONIC_USEC=\d+")
assert all(known.fullmatch(l) or text.fullmatch(l) for l in lines), [l for l in lines if not (known.fullmatch(l) or text.fullmatch(l))]
PY
sandbox_expect "log records unchanged by notification" bash -c "! grep -qi 'notify\|sd_' '$SB/agent.log' '$SB/agent.err'"

# Nobody on the socket: the agent runs and stops as before.
: > "$SB/agent.log"
NOTIFY_SOCKET="$SB/nobody.sock" sandbox_start_agent
sandbox_wait_log 'msg="Status posting OK"' 40
sandbox_wait_log 'msg="Cicle finished"' 30 2
sandbox_stop_agent 40
sandbox_expect "without a listener: exit status 0" test "$AGENT_STATUS" = 0
sandbox_expect "without a listener: stopped cleanly" bash -c "tail -n 1 '$SB/agent.log' | grep -q 'msg=Stopped'"

# A state file whose address and UUID hold line feeds (an older release stored the server's
# address unchecked): both count as absent, each said once, and nothing reaches the socket as an
# assignment of its own.
python3 - "$SB/data/state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
state["api"] += "\nWATCHDOG=trigger"
state["uuid"] += "\nWATCHDOG=trigger\nMAINPID=1"
json.dump(state, open(sys.argv[1], "w"), indent=2)
PY
sandbox_expect "state file holds the line feeds" grep -q 'WATCHDOG=trigger' "$SB/data/state.json"
# The last report the server took, kept by the runs before: owner-only, listed for a purge.
kept=$(cat "$SB/data/last-report")
sandbox_expect "last-report holds a time, 0600: $kept" \
  bash -c "[[ '$kept' =~ ^[1-9][0-9]*\$ ]] && test \"\$(stat -c %a '$SB/data/last-report')\" = 600"
sandbox_expect "last-report listed" grep -qxF "$SB/data/last-report" "$SB/data/created-files"
: > "$SB/agent.log"
seen=$(wc -l < "$notes")
NOTIFY_SOCKET="$SB/notify.sock" sandbox_start_agent
sandbox_wait_log 'msg="Cicle finished"' 40 2
sandbox_stop_agent 40
# Ready before any request of this run, the status already shows that report.
sandbox_expect "READY shows the kept report: last report $(date -d "@$kept" +%H:%M:%S)" \
  bash -c "tail -n +$((seen + 1)) '$notes' | grep -m1 '^READY=1|STATUS=' | grep -qF 'last report $(date -d "@$kept" +%H:%M:%S)'"
sandbox_expect "stored values: exit status 0" test "$AGENT_STATUS" = 0
sandbox_expect "no injected assignment at the socket" python3 - "$notes" "$seen" "$uuid" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()[int(sys.argv[2]):]
uuid = sys.argv[3]
assert any(l.startswith("READY=1|STATUS=ACTIVATED") for l in lines), lines[:3]
known = ("READY=", "STATUS=", "WATCHDOG=1", "STOPPING=", "RELOADING=", "MONOTONIC_USEC=")
for l in lines:
    for part in l.split("|"):
        assert part.startswith(known) and part != "WATCHDOG=trigger", (part, l)
        if part.startswith("WATCHDOG="):
            assert part == "WATCHDOG=1", l
# The node goes on with its own UUID (from its file) and the configured server.
assert all(("node " + uuid + " ") in l for l in lines if "STATUS=" in l), lines
PY
for field in api uuid; do
  sandbox_expect "stored $field refused once at WARN" \
    test "$(sandbox_count_log "level=WARN msg=\"Stored value refused\" file=$SB/data/state.json field=$field ")" = 1
done
sandbox_expect "reports reach the configured server" grep -q 'msg="Status posting OK"' "$SB/agent.log"
echo "notify: all checks passed"
