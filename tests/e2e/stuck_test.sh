#!/usr/bin/env bash
# The unmodified agent against what real servers and devices do: dual-stack tunnel data,
# stunnel's own IPv6 forms, a failing registration, a forgotten node, a damaged state file,
# server data a tunnel program would refuse, a broken proxy, screen programs that hang or leave
# a child behind, and a steady node that must not rewrite its files. Each case runs in its own
# sandbox, all at once, and checks the node's final status, the service restarts, the files as
# the real stunnel and wg-quick read them, and the log's longest line.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"

# Nine sandboxes at once share the machine's cores with whatever else runs: every wait, for a
# record, a status or a request, is given three times its usual time. Those times only catch hangs.
export SANDBOX_PATIENCE=${SANDBOX_PATIENCE:-3}

CASES=(dual_stack ipv6_only stunnel_forms registration_fails damaged_state refused_when_active
       broken_proxy stuck_programs steady_node)

if [ $# -eq 0 ]; then
  sandbox_run_cases "stuck" "${CASES[@]}"
fi

sandbox_reexec "$@"
CASE=$1
sandbox_setup
log=$SB/agent.log
UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
KEY=ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA=
wgconf=$SB/wg/meridane.conf
stconf=$SB/stunnel/stunnel.conf

# Server-owned data for every node (a subset of the defaults replaced), as --data takes it.
data_file() {  # json
  printf '%s\n' "$1" > "$SB/data.json"
  echo "--data $SB/data.json"
}

start() {  # loglevel, devserver flags...
  local level=$1; shift
  sandbox_start_service_manager "$UNITS"
  # shellcheck disable=SC2068
  sandbox_start_devserver $@
  sandbox_write_config "$level"
  sandbox_start_agent
}

stat_count() {  # method: requests of it the server has answered
  sandbox_devserver GET /admin/stats | python3 -c 'import json,sys; print(json.load(sys.stdin)["requests"][sys.argv[1]])' "$1"
}
wait_requests() {  # method, count, timeout seconds
  sandbox_poll "$3" bash -c "[ \$(curl -s --cacert '$SB/ca/ca.pem' https://127.0.0.1:$DEV_PORT/admin/stats | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"requests\"][\"$1\"])') -ge $2 ]" ||
    sandbox_fail "fewer than $2 $1 requests within $3 s"
}
tunnel_restarts() { grep -cE 'RestartUnit (stunnel4|udp2tcp|wg-quick@meridane)\.service' "$SB/calls.log" || true; }
longest_line() { awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$log"; }
mode() { sandbox_devserver POST /admin/mode "$1" | grep -q '^{' || sandbox_fail "mode $1 refused"; }
edit() {  # uuid, json: an operator's edit of the stored record
  sandbox_devserver POST "/admin/node/$1" "$2" | grep -q '"ok"' || sandbox_fail "edit $2 refused"
}
refusals() { sandbox_count_log "level=ERROR msg=\"Server data refused\" field=$1 "; }

# wg-quick reads the file and hands wg the rest.
wg_reads() { wg-quick strip "$wgconf" > "$SB/stripped" && grep -q '^\[Peer\]' "$SB/stripped"; }
# stunnel reads the file as on the device (inside this sandbox's network); its chroot and pid
# file on a private tmpfs. Leaves stunnel's own words in $SB/stunnel.out.
stunnel_reads() {
  mountpoint -q /var/lib/stunnel4 || mount -t tmpfs tmpfs /var/lib/stunnel4
  stunnel4 "$stconf" > "$SB/stunnel.out" 2>&1 || return 1
  sandbox_poll 10 test -s /var/lib/stunnel4/stunnel4.pid || return 1
  kill "$(cat /var/lib/stunnel4/stunnel4.pid)"
  sandbox_poll 10 bash -c '! pgrep -F /var/lib/stunnel4/stunnel4.pid >/dev/null'
}

# Ends every case: a clean stop, nothing too long in the log, no record over two lines.
finish() {  # longest line allowed
  sandbox_stop_agent 40
  sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0
  local longest
  longest=$(longest_line)
  sandbox_expect "longest log line $longest bytes (at most $1)" test "$longest" -le "$1"
  sandbox_expect "every log line is one record" bash -c "! grep -qv '^time=' '$log'"
  echo "$CASE: all checks passed"
}

# The usual records are a few hundred bytes.
SHORT=1500

case_dual_stack() {
  # A list of an IPv4 and an IPv6 address: the gateway is pinged from the IPv4 one.
  start debug --approve-after 1 $(data_file '{"wg":{"local":{"address":"10.100.0.{n}/32, fd00:99::2/128"}}}')
  sandbox_wait_status 6 60
  sandbox_wait_log 'msg="Tunnel OK"' 30
  local restarts oks
  restarts=$(tunnel_restarts)
  oks=$(sandbox_count_log 'msg="Tunnel OK"')
  sandbox_wait_log 'msg="Tunnel OK"' 60 $((oks + 4))
  sandbox_expect "address list in meridane.conf" grep -qx 'Address = 10.100.0.2/32, fd00:99::2/128' "$wgconf"
  sandbox_expect "wg-quick reads meridane.conf" wg_reads
  sandbox_expect "no repair while the gateway answers" bash -c "! grep -q 'WG ping failed' '$log'"
  sandbox_expect "no tunnel restarts ($(tunnel_restarts) after $restarts)" test "$(tunnel_restarts)" = "$restarts"
  sandbox_expect "no note on the ping's source" test "$(sandbox_count_log 'kernel picks the ping source')" = 0
  finish $SHORT
}

case_ipv6_only() {
  # No IPv4 address at all: the kernel picks the ping's source, and the log says so once.
  start debug --approve-after 1 $(data_file '{"wg":{"local":{"address":"fd00:99::2/128"}}}')
  sandbox_wait_status 6 60
  local oks
  oks=$(sandbox_count_log 'msg="Tunnel OK"')
  sandbox_wait_log 'msg="Tunnel OK"' 60 $((oks + 3))
  sandbox_expect "source noted once" test "$(sandbox_count_log 'level=WARN msg="No IPv4 tunnel address, the kernel picks the ping source"')" = 1
  sandbox_expect "no repair while the gateway answers" bash -c "! grep -q 'WG ping failed' '$log'"
  sandbox_expect "wg-quick reads meridane.conf" wg_reads
  finish $SHORT
}

case_stunnel_forms() {
  # The bracketed form stunnel cannot resolve is refused and the approval waits; stunnel's own
  # forms are taken with the approval in the same record.
  start debug --approve-after -1 $(data_file '{"stunnel":{"accept":":::51821","connect":"[2001:db8::2]:443"}}')
  sandbox_wait_log 'msg="Node wait approving"' 30
  local uuid
  uuid=$(cat "$SB/data/uuid")
  sandbox_devserver POST "/admin/approve/$uuid" '' > /dev/null
  sandbox_wait_log 'msg="Server data refused" field=stunnel.connect ' 40
  sandbox_expect "bracketed form keeps the node WAITING" sandbox_status_is 2
  edit "$uuid" '{"stunnel":{"accept":":::51821","connect":"2001:db8::2:443"}}'
  sandbox_wait_status 6 60
  sandbox_expect "stunnel's forms in stunnel.conf" bash -c "grep -qx 'accept = :::51821' '$stconf' && grep -qx 'connect = 2001:db8::2:443' '$stconf'"
  sandbox_expect "stunnel reads stunnel.conf" stunnel_reads
  finish $SHORT
}

case_registration_fails() {
  # A JSON 500 to the registration: the node stays SETUPPED and registers at the next cycle.
  sandbox_start_service_manager "$UNITS"
  sandbox_start_devserver --approve-after -1 --mode '{"PUT":{"code":500,"times":1}}'
  sandbox_write_config debug
  sandbox_start_agent
  sandbox_wait_log 'msg="Cicle finished"' 30
  sandbox_expect "registration failure logged" grep -q 'msg="Node registering failed"' "$log"
  sandbox_expect "not WAITING after the 500" bash -c "! grep -q '\"status\": 2' '$SB/data/state.json'"
  sandbox_wait_status 2 30
  sandbox_expect "registered at the second try" test "$(stat_count PUT)" = 2
  # The server forgets the node (a restore from an old backup): every poll is a 404, told once.
  kill "$DEVSERVER_PID"
  wait "$DEVSERVER_PID" 2> /dev/null
  sandbox_start_devserver --approve-after -1
  wait_requests GET 3 60
  local n
  n=$(sandbox_count_log 'msg="Cicle finished"')
  sandbox_wait_log 'msg="Cicle finished"' 30 $((n + 1))
  sandbox_expect "unknown node told once at WARN" test "$(sandbox_count_log 'level=WARN msg="Server does not know the node"')" = 1
  finish $SHORT
}

case_damaged_state() {
  # A status no version writes: the node keeps its identity and registers again.
  start debug --approve-after -1
  sandbox_wait_log 'msg="Node wait approving"' 30
  local uuid token
  uuid=$(cat "$SB/data/uuid")
  token=$(cat "$SB/data/token")
  sandbox_stop_agent 40
  sed -i 's/"status": 2/"status": 99/' "$SB/data/state.json"
  sandbox_expect "state file damaged" grep -q '"status": 99' "$SB/data/state.json"
  : > "$log"
  sandbox_start_agent
  sandbox_wait_log 'msg="Node wait approving"' 30
  sandbox_expect "damage named" grep -q 'level=WARN msg="State file refused" .*status 99 is no known status' "$log"
  sandbox_devserver POST "/admin/approve/$uuid" '' > /dev/null
  sandbox_wait_status 6 60
  sandbox_expect "same identity" test "$(cat "$SB/data/uuid"):$(cat "$SB/data/token")" = "$uuid:$token"
  sandbox_expect "one node at the server" test "$(sandbox_devserver GET /admin/nodes | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 1
  finish $SHORT
}

case_refused_when_active() {
  # An active node's working files stay when the server sends data the tunnel programs refuse.
  start debug --approve-after 0
  sandbox_wait_status 6 60
  sandbox_wait_log 'msg="Tunnel OK"' 30
  local uuid before
  uuid=$(cat "$SB/data/uuid")
  before=$(sha256sum "$wgconf" "$stconf")
  edit "$uuid" '{"wg":{"subnet":"","hosts":"10.98.0.0/24"}}'
  sandbox_wait_log 'msg="Server data refused" field=wg.subnet ' 80
  edit "$uuid" '{"wg":{"subnet":"10.100.0.0/24","hosts":"","server":{"endpoint":""}}}'
  sandbox_wait_log 'msg="Server data refused" field=wg.server.endpoint ' 80
  sandbox_expect "refusals at ERROR" test "$(refusals wg.subnet)" -ge 1 -a "$(refusals wg.server.endpoint)" -ge 1
  sandbox_expect "files unchanged" test "$(sha256sum "$wgconf" "$stconf")" = "$before"
  sandbox_expect "no empty AllowedIPs or Endpoint" bash -c "! grep -qE '^(AllowedIPs = ,|Endpoint = \$)' '$wgconf'"
  sandbox_expect "wg-quick reads meridane.conf" wg_reads
  sandbox_expect "stored data kept" grep -q '"endpoint": "127.0.0.1:51820"' "$SB/data/state.json"
  sandbox_expect "still ACTIVATED" sandbox_status_is 6
  finish $SHORT
}

case_broken_proxy() {
  # A proxy that answers with binary, then with its 502 page: records stay bounded, a repeated
  # answer is named by length and digest, and the requests back off.
  start info --approve-after -1
  sandbox_wait_status 2 30
  mode '{"GET":{"answer":"binary"}}'
  sandbox_wait_log 'msg="Malformed response"' 60 2
  sandbox_expect "binary shown once, cut, then named by length and digest" python3 - "$log" << 'PY'
import sys
rows = [l for l in open(sys.argv[1], "rb").read().decode("utf-8", "replace").splitlines()
        if 'msg="Malformed response"' in l]
first, second = rows[0], rows[1]
assert ' body="' in first and "body_length=8192" in first, first[:300]
assert "body_hash=" in second and ' body="' not in second, second
assert "body_length=8192" in second, second
PY
  mode '{"GET":{"answer":"html","code":502}}'
  sandbox_wait_log 'level=WARN msg="Server requests paused"' 90
  local gets lines
  gets=$(stat_count GET)
  lines=$(wc -l < "$log")
  wait_requests GET $((gets + 2)) 120
  local added
  added=$(($(wc -l < "$log") - lines))
  # Each failed request: its malformed answer and the failed poll; no line per skipped cycle.
  sandbox_expect "$added lines for 2 failed requests" test "$added" -le 6
  sandbox_expect "still WAITING" sandbox_status_is 2
  finish $((4096 + 400))
}

case_stuck_programs() {
  # fbset never ends: start-up goes on after its deadline, without the ID image, and the node
  # registers.
  cat > "$SB/bin/fbset" << 'SH'
#!/bin/sh
exec sleep 4321
SH
  local t0
  t0=$(date +%s)
  start debug --approve-after -1
  # Each step is awaited by its own record: nine sandboxes at once on a loaded machine may take
  # minutes, so the waits only catch a hang. That fbset's own 10 s limit stopped it shows in its
  # record; that the limit counts from the program's start is the unit tests' to show.
  sandbox_wait_log 'msg="Program timed out" program=fbset' 100
  sandbox_wait_log 'msg="Node wait approving"' 100
  local took=$(($(date +%s) - t0))
  sandbox_expect "fbset stopped at its 10 s limit" grep -q 'level=ERROR msg="Program timed out" program=fbset limit=10s$' "$log"
  sandbox_expect "registered after fbset's time-out, $took s after start" \
    awk '/msg="Program timed out" program=fbset / && !t { t = NR } /msg="Node wait approving"/ && !r { r = NR }
         END { exit !(t && r && t < r) }' "$log"
  sandbox_expect "fbset's time-out logged once" test "$(sandbox_count_log 'level=ERROR msg="Program timed out" program=fbset')" = 1
  sandbox_expect "fbset's group killed" bash -c "! pgrep -f '[s]leep 4321' > /dev/null"
  sandbox_stop_agent 40
  # A viewer that leaves a child holding its output: the agent goes on once fbi itself is done.
  cat > "$SB/bin/fbset" << 'SH'
#!/bin/sh
printf '\nmode "1280x720"\n    geometry 1280 720 1280 720 32\n    timings 0 0 0 0 0 0 0\nendmode\n\n'
SH
  cat > "$SB/bin/fbi" << SH
#!/bin/sh
echo "fbi \$*" >> "$SB/fbi.calls"
sleep 4322 &
echo shown
SH
  : > "$log"
  sandbox_start_agent
  sandbox_wait_log 'msg="Main running"' 60
  sandbox_expect "ID image shown" test "$(wc -l < "$SB/fbi.calls")" = 1
  sandbox_expect "no time-out for fbi" test "$(sandbox_count_log 'msg="Program timed out"')" = 0
  sandbox_expect "start-up went on while fbi's child lives" pgrep -f '[s]leep 4322' > /dev/null
  pkill -f '[s]leep 4322'
  finish $SHORT
}

# The agent's log and the server's request counts seen at one quiet moment: the server counts a
# request when it arrives, the agent logs its result once the answer is in. Sets SNAP_LINES (lines
# in the log), SNAP_REQUESTS and SNAP_GETS once the counts hold still over the look at the log and
# the log holds a result line for each of those requests.
request_counts() {  # "all GET"; read without python, which is slow to start on a loaded machine
  local stats
  stats=$(sandbox_devserver GET /admin/stats)
  [[ $stats =~ \"PUT\":([0-9]+),\"POST\":([0-9]+),\"GET\":([0-9]+) ]] || return 1
  echo "$((BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3])) ${BASH_REMATCH[3]}"
}
snapshot() {
  local i first results last
  for ((i = 0; i < 600; i++)); do
    first=$(request_counts)
    results=$(sandbox_count_log 'msg="Request result"')
    SNAP_LINES=$(wc -l < "$log")
    last=$(request_counts)
    if [ "$first" = "$last" ] && [ "$results" = "${first% *}" ]; then
      SNAP_REQUESTS=${first% *}
      SNAP_GETS=${first#* }
      return 0
    fi
    sleep 0.1
  done
  sandbox_fail "the log never matched the server's requests ($results results for ${first% *} requests)"
}

case_steady_node() {
  # An active node whose data does not change rewrites none of its files. (state.json follows
  # the record, which takes the server's UpdatedAt of every report.)
  start info --approve-after 0
  sandbox_wait_status 6 60
  # The renderings are made beside their files, as .tmp, and kept.
  local files=("$wgconf" "$stconf" "$SB/stunnel/psk.txt" /etc/vistrel/vistrel.ini "$SB/wg/privatekey"
               "$SB/data/token" "$wgconf.tmp" "$stconf.tmp" /etc/vistrel/vistrel.ini.tmp)
  # The cycle after activation, so that every first write is done.
  local posts
  posts=$(stat_count POST)
  wait_requests POST $((posts + 1)) 30
  local before lines gets requests_before
  before=$(stat -c '%n %i %y' "${files[@]}")
  snapshot
  lines=$SNAP_LINES
  requests_before=$SNAP_REQUESTS
  gets=$SNAP_GETS
  # A fetch of the unchanged data and a report after it.
  wait_requests GET $((gets + 1)) 80
  posts=$(stat_count POST)
  wait_requests POST $((posts + 1)) 30
  local after
  after=$(stat -c '%n %i %y' "${files[@]}")
  sandbox_expect "no file rewritten: $(diff <(echo "$before") <(echo "$after") | grep '^>' | tr '\n' ' ')" test "$after" = "$before"
  # At INFO only the requests' results: a line per request, and a fetch's three "up to date".
  snapshot
  local requests=$((SNAP_REQUESTS - requests_before)) fetches=$((SNAP_GETS - gets))
  sandbox_expect "log lines while steady: $((SNAP_LINES - lines)) for $requests requests, $fetches fetches" \
    test $((SNAP_LINES - lines)) -le $((requests + 3 * fetches))
  finish $SHORT
}

"case_$CASE"
