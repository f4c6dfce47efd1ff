#!/usr/bin/env bash
# A node from NEW to ACTIVATED with the unmodified agent: registration, approval, the device's
# files, the fetch rhythm, a player restart after a server-side change, a tunnel repair when the
# gateway falls silent, a clean stop, and a restart that resumes where it stopped.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup

UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_service_manager "$UNITS"
sandbox_start_devserver --approve-after 2 --state-file "$SB/devserver-state.json"
sandbox_write_config debug
sandbox_start_agent

# Every wait below is for a record or a file; its time only catches a hang, and is several times
# what the step takes (a cycle is 10 s) so that a loaded machine does not fail it.
# Registration in the first cycle, approval at the second poll, active in the third cycle.
sandbox_wait_log 'msg="Node activated"' 180
log=$SB/agent.log
sandbox_expect "first start is NEW" grep -q 'msg="State loaded" status=NEW' "$log"
sandbox_expect "first cycle counter is 6" grep -q 'msg="Main running" cicle=6 ' "$log"
sandbox_expect "statuses in order" bash -c "grep -oE 'msg=\"(Node wait approving|Node still wait for approve|Node approved|Node connected|Node configured|Node activated)\"' '$log' | tr -d '\"' | sed 's/msg=//' | paste -sd, | grep -qx 'Node wait approving,Node still wait for approve,Node approved,Node connected,Node configured,Node activated'"
sandbox_wait_log 'msg="Tunnel OK"' 90

uuid=$(cat "$SB/data/uuid")
token=$(cat "$SB/data/token")
sandbox_expect "uuid is a version 7 UUID" bash -c "[[ '$uuid' =~ ^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]]"
sandbox_expect "token file is 0600" test "$(stat -c %a "$SB/data/token")" = 600
sandbox_expect "state file is 0600" test "$(stat -c %a "$SB/data/state.json")" = 600
sandbox_expect "ID image made at the screen's size" python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); sys.exit(0 if struct.unpack(">II", d[16:24])==(1280,720) else 1)' "$SB/data/uuid.png"
sandbox_expect "ID image shown once" test "$(wc -l < "$SB/fbi.calls")" = 1
sandbox_expect "meridane.conf 0600 with the private key" bash -c "test \$(stat -c %a '$SB/wg/meridane.conf') = 600 && grep -qxF \"PrivateKey = \$(tr -d '\n' < '$SB/wg/privatekey')\" '$SB/wg/meridane.conf'"
sandbox_expect "stunnel.conf names psk.txt" grep -qxF "PSKsecrets = $SB/stunnel/psk.txt" "$SB/stunnel/stunnel.conf"
psk_line="$uuid:$(printf %s "$token" | sha256sum | cut -d' ' -f1)"
sandbox_expect "psk.txt holds UUID:sha256(token)" test "$(cat "$SB/stunnel/psk.txt")" = "$psk_line"
sandbox_expect "psk.txt belongs to stunnel4, 0600" test "$(stat -c '%U %a' "$SB/stunnel/psk.txt")" = "stunnel4 600"
sandbox_expect "player file written" grep -qx 'api = http://127.0.0.1:8080' /etc/vistrel/vistrel.ini
sandbox_expect "player restarted once" test "$(grep -c 'RestartUnit vistrel.service replace' "$SB/calls.log")" = 1

# Consecutive reports over one TLS connection.
conns_before=$(sandbox_devserver GET /admin/stats | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])')
posts=$(sandbox_count_log 'msg="Status posting OK"')
sandbox_wait_log 'msg="Status posting OK"' 120 $((posts + 3))
conns_after=$(sandbox_devserver GET /admin/stats | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])')
# The only new connection is the second stats request itself.
sandbox_expect "reports reuse one connection ($conns_before -> $conns_after)" test "$conns_after" -eq $((conns_before + 1))

# A server-side change to the player's data: the next fetch rewrites the file and restarts once.
sandbox_devserver POST "/admin/node/$uuid" '{"screen":{"api":"http://127.0.0.1:8081","version":4}}' >/dev/null
sandbox_wait_log 'msg="vistrel: Config updated"' 240 2
sandbox_wait_log 'msg="Tunnel OK"' 90 $(( $(sandbox_count_log 'msg="Tunnel OK"') + 1 ))
sandbox_expect "player file follows the server" grep -qx 'version = 4' /etc/vistrel/vistrel.ini
sandbox_expect "player restarted exactly twice" test "$(grep -c 'RestartUnit vistrel.service replace' "$SB/calls.log")" = 2
sandbox_expect "active counter runs 6,1..5,6" bash -c "grep -oE 'msg=\"Main running\" cicle=[0-9]+' '$log' | sed 's/.*=//' | paste -sd, | grep -q '1,2,3,4,5,6'"

# The gateway falls silent: stunnel, relay and WireGuard restarted in this order, each given its
# 5 s pause before the next. A pause only lengthens on a loaded machine, so the gaps have a floor;
# above it only a hang is caught, and the gaps are printed.
sysctl -qw net.ipv4.icmp_echo_ignore_all=1
sandbox_wait_log 'msg="Tunnel repair finished"' 180
sandbox_expect "repair started" grep -q 'level=WARN msg="WG ping failed, repair started"' "$log"
sandbox_expect "restarts in order, at least 5 s apart" python3 - "$SB/calls.log" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if "RestartUnit" in l and "vistrel" not in l]
names = [r[2] for r in rows]
assert names == ["stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service"], names
t = [int(r[0]) for r in rows]
gaps = [b - a for a, b in zip(t, t[1:])]
print("restart gaps (ms):", *gaps)
assert all(4900 <= g <= 30000 for g in gaps), gaps
PY
# The pauses are the repair's own: between its start and its end the agent does nothing but the
# three restarts (no ping, no cycle, no other request), after the server's data taken first
# unless that cycle's fetch had just brought it.
sandbox_expect "nothing but the data first and the restarts during the repair" python3 - "$log" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
start = next(i for i, l in enumerate(lines) if 'msg="WG ping failed, repair started"' in l)
end = next(i for i in range(start, len(lines)) if 'msg="Tunnel repair finished"' in lines[i])
def record(line):
    msg = re.search(r' msg=("[^"]*"|\S+)', line).group(1).strip('"')
    name = re.search(r' name=(\S+)', line)
    return msg + (" " + name.group(1) if name else "")
seen = [record(l) for l in lines[start + 1:end]]
first = seen.index("Service found stunnel4.service")
fetch, restarts = seen[:first], seen[first:]
if fetch:
    assert fetch[0] == "Server data asked before the repair", fetch
    assert "Request result" in fetch and "Status getting OK" in fetch, fetch
    assert not any(r.startswith(("Main running", "Ping result", "Cicle finished")) for r in fetch), fetch
print("the repair's own fetch:", "yes" if fetch else "no (the cycle's fetch came just before)")
want = [m + " " + u for u in ("stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service")
        for m in ("Service found", "Service restarted")]
assert restarts == want, restarts
PY
sysctl -qw net.ipv4.icmp_echo_ignore_all=0

sandbox_stop_agent 40
sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0
sandbox_expect "stop records" bash -c "grep -q 'msg=\"Signal received\" signal=terminated' '$log' && grep -q 'msg=\"Exiting singnal handler\"' '$log' && grep -q 'msg=\"Exiting main loop\"' '$log' && tail -n 1 '$log' | grep -q 'msg=Stopped'"
sandbox_expect "token never in the log" bash -c "! grep -qF '$token' '$log'"
sandbox_expect "private key never in the log" bash -c "! grep -qF \"\$(tr -d '\n' < '$SB/wg/privatekey')\" '$log'"
sandbox_expect "pre-shared key never in the log" bash -c "! grep -qF '${psk_line#*:}' '$log'"
sandbox_expect "state file holds ACTIVATED" grep -q '"status": 6' "$SB/data/state.json"

# A restart resumes at the stored status with the same identity.
: > "$log"
sandbox_start_agent
sandbox_wait_log 'msg="Status posting OK"' 40
sandbox_expect "resumes ACTIVATED" grep -q 'msg="State loaded" status=ACTIVATED' "$log"
sandbox_expect "ID not shown again" grep -q 'msg="Node configured, ID not showed"' "$log"
sandbox_expect "same UUID and token" test "$(cat "$SB/data/uuid"):$(cat "$SB/data/token")" = "$uuid:$token"
sandbox_expect "no new registration" bash -c "! grep -q 'msg=\"Node wait approving\"' '$log'"
sandbox_stop_agent 40
sandbox_expect "second exit status 0" test "$AGENT_STATUS" = 0
echo "lifecycle: all checks passed"
