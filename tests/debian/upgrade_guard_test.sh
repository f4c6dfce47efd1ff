#!/usr/bin/env bash
# The upgrade guard's decisions (debian/upgrade-guard), case by case, against stand-ins for what
# it asks and runs: systemctl (the agent's unit as a scripted timeline), dpkg-query, apt-get,
# dpkg and systemd-notify. The guard itself, the clock, stat and the files are real, in a
# temporary folder, and so are its tries of the node's server: getent and bash's /dev/tcp against
# a listener on 127.0.0.1 that stands for the server. The box (tests/box) runs the guard with a
# real systemd, apt and dpkg.
#   tests/debian/upgrade_guard_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
T=$(mktemp -d /tmp/vellamor-guard.XXXXXX)
servers=()
trap '[ ${#servers[@]} = 0 ] || kill "${servers[@]}" 2> /dev/null; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
failures=0 checks=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}

# ------------------------------------------------------------------------------ stand-ins
mkdir -p "$T/bin"
# systemctl show: the agent's unit at this moment of the case's timeline ($T/case/timeline, a
# shell file that sets the properties from $elapsed, the milliseconds since the guard started).
cat > "$T/bin/systemctl" <<'SH'
#!/bin/bash
C=$GUARD_CASE
now_ms=$(date +%s%3N)
elapsed=$((now_ms - $(cat "$C/began_ms")))
load=loaded active=inactive sub=dead restarts=0 started_ms=
. "$C/timeline"
echo "LoadState=$load"
echo "ActiveState=$active"
echo "SubState=$sub"
echo "NRestarts=$restarts"
if [ -n "$started_ms" ]; then
  echo "ExecMainStartTimestamp=$(date -u -d "@$((started_ms / 1000))" '+%a %Y-%m-%d %H:%M:%S').$(printf '%03d' $((started_ms % 1000)))000 UTC"
else
  echo "ExecMainStartTimestamp="
fi
SH
# dpkg-query -W -f='${Version} ${Status}' vellamor-agent: what $C/installed says.
cat > "$T/bin/dpkg-query" <<'SH'
#!/bin/sh
cat "$GUARD_CASE/installed"
SH
# apt-get: each call logged; $C/apt says how each call ends, one word a line (ok, lock, fail);
# ok installs the package named ("from" installed).
cat > "$T/bin/apt-get" <<'SH'
#!/bin/bash
C=$GUARD_CASE
echo "$*" >> "$C/apt.log"
echo >> "$C/apt.calls"
how=$(sed -n "$(wc -l < "$C/apt.calls")p" "$C/apt" 2> /dev/null)
case ${how:-ok} in
ok) echo "$(sed -n 's/^from=//p' "$C/state/last-upgrade" "$C/state/upgrade" 2> /dev/null | head -n 1) install ok installed" > "$C/installed"
    echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)..."
    exit 0 ;;
lock) echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)"; exit 100 ;;
*) echo "E: Sub-process /usr/bin/dpkg returned an error code (1)"; exit 100 ;;
esac
SH
cat > "$T/bin/dpkg" <<'SH'
#!/bin/sh
echo "dpkg $*" >> "$GUARD_CASE/apt.log"
SH
cat > "$T/bin/systemd-notify" <<'SH'
#!/bin/sh
echo "${1#--status=}" >> "$GUARD_CASE/status.log"
SH
chmod 755 "$T/bin/"*
# The management server's TCP port on loopback: test-server DIR [full|v6]. Binds a free port
# (127.0.0.1, v6: ::1) and writes it to DIR/port; refuses connections until DIR/go exists, then
# listens (DIR/up) and takes each one. full: listens at once with its queue full and never takes
# a connection, a server that does not answer.
cat > "$T/test-server" <<'PYTHON'
import os, socket, sys, time
d, mode = sys.argv[1], (sys.argv[2:] or [""])[0]
s = socket.socket(socket.AF_INET6 if mode == "v6" else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::1" if mode == "v6" else "127.0.0.1", 0))
port = s.getsockname()[1]
if mode == "full":
    s.listen(0)
    held = socket.create_connection(("127.0.0.1", port))
with open(os.path.join(d, "port.new"), "w") as f:
    f.write("%d\n" % port)
os.rename(os.path.join(d, "port.new"), os.path.join(d, "port"))
if mode == "full":
    time.sleep(3600)
while not os.path.exists(os.path.join(d, "go")):
    time.sleep(0.05)
s.listen(16)
open(os.path.join(d, "up"), "w").close()
while True:
    c, _ = s.accept()
    c.close()
PYTHON

# ------------------------------------------------------------------------------ a case
FROM=2.0.2-2
TO=2.0.2-3
# A fresh record: report (yes/no), kept package (yes/no), the timeline (shell), the apt-get
# outcomes. Then run_guard runs the guard; sets out (the journal lines), rc, took (seconds).
prepare() {  # name, report, kept, timeline, apt outcomes
  case_name=$1
  C=$T/case-$1
  mkdir -p "$C/state/previous" "$C/data"
  printf '%s\n' "$4" > "$C/timeline"
  printf '%s\n' $5 > "$C/apt"
  echo "$TO install ok installed" > "$C/installed"
  local previous=
  if [ "$3" = yes ]; then
    previous=$C/state/previous/vellamor-agent_${FROM}_amd64.deb
    echo deb > "$previous"
  fi
  at=$(($(date +%s) - 1))
  printf 'from=%s\nto=%s\nat=%s\nreport=%s\nlast_report=%s\nprevious=%s\n' \
    "$FROM" "$TO" "$at" "$2" "$C/data/last-report" "$previous" > "$C/state/upgrade"
}
run() {
  date +%s%3N > "$C/began_ms"
  local t0=$SECONDS
  out=$(PATH=$T/bin:$PATH GUARD_CASE=$C GUARD_STATE=$C/state GUARD_PIN=$C/pin NOTIFY_SOCKET=/dev/null \
    PROOF_SECONDS=${PROOF:-3} FAILED_STARTS=3 POLL_SECONDS=0.1 LOCK_WAIT_SECONDS=1 \
    SERVER_WAIT_SECONDS=${WAIT:-12} PROBE_SECONDS=1 PROBE_TIMEOUT_SECONDS=1 \
    ${NETNS:+unshare --net} timeout 30 sh "$SOURCE_DIR/debian/upgrade-guard" 2>&1)
  rc=$?
  took=$((SECONDS - t0))
}
run_guard() { prepare "$@" && run; }
said() { grep -qF -- "$1" <<< "$out"; }
not_said() { ! grep -qF -- "$1" <<< "$out"; }
at_priority() { grep -qxF -- "<$1>$2" <<< "$out" || grep -q "^<$1>$(sed 's/[][\.*^$]/\\&/g' <<< "$2")" <<< "$out"; }
verdict() { sed -n 's/^verdict=//p' "$C/state/last-upgrade" 2> /dev/null; }
last_status() { tail -n 1 "$C/status.log" 2> /dev/null; }
rolled_back() {  # reason
  check "exit status 0 (got $rc): $out" test "$rc" = 0
  check "WARN: did not prove itself: $1" at_priority 4 "vellamor-agent $TO did not prove itself: $1; going back to $FROM"
  check "apt-get installed the kept package, keeping configuration files, allowing the downgrade" \
    grep -qE -- "--allow-downgrades .*--force-confold .* install $C/state/previous/vellamor-agent_${FROM}_amd64\.deb$" "$C/apt.log"
  check "the pin holds $TO back at -1" grep -qxF "Pin: version $TO" "$C/pin"
  check "WARN: rolled back" at_priority 4 "Rolled back to vellamor-agent $FROM: $TO $1; $TO held back in $C/pin"
  check "status: rolled back" grep -qxE "rolled back to $FROM at [0-9:]+: .*" <<< "$(last_status)"
  check "status: the reason" test "$(last_status | sed 's/^[^:]*:[^:]*:[^:]*: //')" = "$TO $1; $TO held back"
  check "the record settled: rolled back" test "$(verdict)" = "rolled back: $1"
  check "no proof pending" test ! -e "$C/state/upgrade"
}
proved() {  # shown
  check "exit status 0 (got $rc): $out" test "$rc" = 0
  check "INFO: proved itself ($1)" grep -qE "^<6>vellamor-agent $TO proved itself: $1$" <<< "$out"
  check "status: proved" grep -qE "^$TO proved itself at [0-9:]+ \($1\)$" <<< "$(last_status)"
  check "no apt-get, no pin" test ! -e "$C/apt.log" -a ! -e "$C/pin"
  check "the record settled: proved" grep -qE "^proved: $1$" <<< "$(verdict)"
}

# Timelines: $elapsed in ms since the guard started; the new agent starts 200 ms in. A start
# before the upgrade ("at") is the old agent's.
NEW='started_ms=$(( $(cat "$C/began_ms") + 200 ))'
READY="$NEW; if [ \$elapsed -ge 300 ]; then active=active sub=running; else active=activating sub=start; fi"
REPORTS_AT_1S="$READY"'; if [ $elapsed -ge 1000 ] && [ ! -e "$C/data/last-report" ]; then date +%s > "$C/data/last-report"; fi'

run_guard ready-and-reporting yes yes "$REPORTS_AT_1S" ""
proved "ready after [0-9]+ s, reported after [0-9]+ s"
check "INFO: what it watches, and by when" said "<6>Watching vellamor-agent $TO after the upgrade from $FROM: it must be ready and reporting to its server by "
check "took about a second" test "$took" -le 3

run_guard ready-no-report-needed no yes "$READY" ""
proved "ready after [0-9]+ s"
check "said that only readiness is asked" said "it must be ready by"

PROOF=20 run_guard crash-loop yes yes "$NEW"'; active=activating sub=auto-restart; restarts=$((elapsed / 300))' "ok"
rolled_back "failed and was restarted 3 times"
check "decided at the third restart, not at the proof time (took $took s)" test "$took" -lt 10
check "INFO: apt's word of its wait for the lock" said "<6>Waited for the package manager: Waiting for cache lock"

run_guard unit-failed yes yes "$NEW; active=failed sub=failed" "ok"
rolled_back "failed to start (its unit failed)"

run_guard never-ready yes yes "$NEW; active=activating sub=start" "ok"
rolled_back "was not ready within 3 s"
check "at the proof time" test "$took" -ge 3

run_guard ready-never-reports yes yes "$READY" "ok"
rolled_back "was ready but did not report to its server within 3 s"

# A last-report file the old agent wrote before it stopped, and one the new agent rewrote with
# a time before its start: no proof.
run_guard old-report yes yes "$READY; [ -e \"\$C/data/last-report\" ] || { echo \$((\$(date +%s) - 5)) > \"\$C/data/last-report\"; touch -d @\$((\$(date +%s) - 5)) \"\$C/data/last-report\"; }" "ok"
rolled_back "was ready but did not report to its server within 3 s"
run_guard rewritten-old-time yes yes "$READY; [ \$elapsed -lt 500 ] || [ -e \"\$C/data/last-report\" ] || echo \$((\$(date +%s) - 100)) > \"\$C/data/last-report\"" "ok"
rolled_back "was ready but did not report to its server within 3 s"

run_guard old-agent-only yes yes 'active=active sub=running started_ms=$(( ($(date +%s) - 100) * 1000 ))' "ok"
rolled_back "was not ready within 3 s"

run_guard lock-held yes yes "$NEW; active=failed sub=failed" "lock lock ok"
rolled_back "failed to start (its unit failed)"
check "apt-get tried again while the lock was held: 3 calls" test "$(grep -c -- '--allow-downgrades' "$C/apt.log")" = 3
check "INFO: waiting for the package manager, with apt's words" said "<6>Waiting for the package manager: E: Could not get lock"
check "the status said so meanwhile" grep -qF "rolling back to $FROM: $TO failed to start (its unit failed); waiting for the package manager" "$C/status.log"

run_guard rollback-fails yes yes "$NEW; active=failed sub=failed" "fail fail"
check "exit status 1" test "$rc" = 1
check "ERROR: rollback failed, with apt's words" said "<3>Rollback to $FROM failed: E: Sub-process /usr/bin/dpkg returned an error code (1)"
check "dpkg --configure -a between the two tries" \
  test "$(grep -n '' "$C/apt.log" | sed -n 2p)" = "2:dpkg --configure -a"
check "ERROR: did not end well, naming what is installed" said "<3>Rollback to $FROM did not end well: vellamor-agent is $TO install ok installed"
check "status says the rollback failed" grep -qF "the rollback to $FROM failed" <<< "$(last_status)"
check "the record settled: rollback failed" test "$(verdict)" = "not proved, rollback failed: failed to start (its unit failed)"

run_guard nothing-kept yes no "$NEW; active=failed sub=failed" ""
check "exit status 1" test "$rc" = 1
check "ERROR: cannot roll back" said "<3>Cannot roll back to $FROM: no package of it was kept at the upgrade"
check "no apt-get" test ! -e "$C/apt.log"
check "status says so" grep -qF "cannot roll back: no package of $FROM kept" <<< "$(last_status)"

prepare another-version yes yes "$NEW; active=failed sub=failed" ""
echo "2.0.2-4 install ok installed" > "$C/installed"
run
check "another version installed since: nothing to watch" said "<6>Nothing to watch: vellamor-agent is 2.0.2-4 install ok installed, not $TO"
check "no apt-get" test ! -e "$C/apt.log"

run_guard package-removed yes yes 'load=not-found' ""
check "the unit gone: nothing to watch" said "<6>Nothing to watch: vellamor-agent.service is not-found (the package was removed)"

# A stop while it watches: it ends at once and keeps the record for the next boot.
case_name=stopped
C=$T/case-stopped-run
mkdir -p "$C/state" "$C/data"
echo "$TO install ok installed" > "$C/installed"
printf 'from=%s\nto=%s\nat=%s\nreport=yes\nlast_report=%s\nprevious=\n' "$FROM" "$TO" "$(date +%s)" "$C/data/last-report" > "$C/state/upgrade"
date +%s%3N > "$C/began_ms"
echo "$READY" > "$C/timeline"
PATH=$T/bin:$PATH GUARD_CASE=$C GUARD_STATE=$C/state PROOF_SECONDS=60 POLL_SECONDS=0.1 \
  sh "$SOURCE_DIR/debian/upgrade-guard" > "$C/out" 2>&1 &
guard=$!
sleep 1
kill -TERM "$guard"
SECONDS=0
wait "$guard"
rc=$?
check "TERM while watching: ends at once (status $rc)" test "$rc" = 0 -a "$SECONDS" -le 2
check "the record stays for the next boot" test -f "$C/state/upgrade" -a ! -e "$C/state/last-upgrade"

# ------------------------------------------------------------------------------ the server
# A ready agent that does not report is blamed only when the guard itself can reach the server.

# The server's address as the agent's requests take it, and nothing else, goes to the lookup and
# the connection: it comes from the server. address | host port, or no
while IFS='|' read -r addr want; do
  case_name="address '$addr'"
  got=$(GUARD_FUNCTIONS_ONLY=1 GUARD_STATE=$T sh -c \
    '. "$1"; if split_server "$2"; then echo "$s_host $s_port"; else echo no; fi' guard "$SOURCE_DIR/debian/upgrade-guard" "$addr")
  check "taken as '$want' (got '$got')" test "$got" = "$want"
done <<'TABLE'
manage.example.net|manage.example.net 443
manage.example.net:8443|manage.example.net 8443
_service._tcp.example.net|_service._tcp.example.net 443
MiXeD-case.Example.NET:1|MiXeD-case.Example.NET 1
192.0.2.1:443|192.0.2.1 443
[2001:db8::1]|2001:db8::1 443
[2001:db8::1]:8443|2001:db8::1 8443
[::ffff:192.0.2.1]:1|::ffff:192.0.2.1 1
host:65535|host 65535
-x|-x 443
host:65536|no
host:123456|no
host:|no
:8443|no
host:80:80|no
host:+80|no
2001:db8::1|no
[2001:db8::1]x|no
[2001:db8::1]:|no
[2001:db8::g]|no
[abcd]|no
[2001:db8::1|no
[]|no
|no
 host|no
a b|no
host/path|no
../../etc/passwd|no
host/../../../tmp/x:80|no
user@host|no
$(touch /tmp/vellamor-guard-pwned)|no
`id`|no
host;reboot|no
héllo.example|no
host%25|no
TABLE

# A listener standing for the server: sets port. server_dir [full|v6]
start_server() {
  mkdir -p "$1"
  python3 "$T/test-server" "$@" &
  servers+=($!)
  local i
  for i in $(seq 200); do [ -s "$1/port" ] && break; sleep 0.05; done
  port=$(cat "$1/port")
}
open_server() {  # server_dir
  touch "$1/go"
  local i
  for i in $(seq 200); do [ -e "$1/up" ] && break; sleep 0.05; done
}
# The node's record as the agent keeps it, with its server address.
state_api() {  # data directory, address
  printf '{\n  "ID": 0,\n  "uuid": "c0ffee",\n  "api": "%s",\n  "status": 3\n}\n' "$2" > "$1/state.json"
}
# The guard's try of the server for the node whose data directory is DIR: sets reach_rc,
# reach_to, reach_why, took.
reach() {  # data directory
  local t0=$SECONDS r
  r=$(GUARD_FUNCTIONS_ONLY=1 GUARD_STATE=$1 PROBE_TIMEOUT_SECONDS=1 ${NETNS:+unshare --net} sh -c \
    '. "$1"; last_report=$2/last-report; reach_server; echo "$?|$reach_to|$reach_why"' guard "$SOURCE_DIR/debian/upgrade-guard" "$1")
  took=$((SECONDS - t0))
  IFS='|' read -r reach_rc reach_to reach_why <<< "$r"
}

case_name=reach
R=$T/reach
mkdir -p "$R/up" "$R/up6" "$R/closed" "$R/silent" "$R/node"
start_server "$R/up"
up=$port
open_server "$R/up"
start_server "$R/up6" v6
up6=$port
open_server "$R/up6"
start_server "$R/closed"
closed=$port
start_server "$R/silent" full
silent=$port
# address in state.json | answered-server | result | addresses tried | why (a prefix)
while IFS='|' read -r api answered want_rc want_to want_why; do
  case_name="reach $api${answered:+, answered $answered}"
  api=${api//UP6/$up6} api=${api//UP/$up} api=${api//CLOSED/$closed} api=${api//SILENT/$silent}
  answered=${answered//UP/$up} answered=${answered//CLOSED/$closed}
  want_to=${want_to//UP6/$up6} want_to=${want_to//UP/$up} want_to=${want_to//CLOSED/$closed} want_to=${want_to//SILENT/$silent}
  want_why=${want_why//CLOSED/$closed} want_why=${want_why//SILENT/$silent} want_why=${want_why//DIR/$R/node}
  rm -f "$R/node/state.json" "$R/node/answered-server"
  [ "$api" = - ] || state_api "$R/node" "$api"
  [ -z "$answered" ] || echo "$answered" > "$R/node/answered-server"
  reach "$R/node"
  check "result $want_rc (got $reach_rc: $reach_why)" test "$reach_rc" = "$want_rc"
  check "tried '$want_to' (got '$reach_to')" test "$reach_to" = "$want_to"
  check "why: '$want_why' (got '$reach_why')" test "${reach_why:0:${#want_why}}" = "$want_why"
  check "within the lookup's and the connection's times (took $took s)" test "$took" -le 4
done <<'TABLE'
127.0.0.1:UP||0|127.0.0.1:UP|
localhost:UP||0|localhost:UP|
[::1]:UP6||0|[::1]:UP6|
127.0.0.1:CLOSED||1|127.0.0.1:CLOSED|127.0.0.1:CLOSED: 127.0.0.1 port CLOSED: Connection refused
127.0.0.1:SILENT||1|127.0.0.1:SILENT|127.0.0.1:SILENT: 127.0.0.1 port SILENT: no answer within 1 s
127.0.0.1:CLOSED|localhost:UP|0|127.0.0.1:CLOSED localhost:UP|127.0.0.1:CLOSED: 127.0.0.1 port CLOSED: Connection refused
127.0.0.1:CLOSED|127.0.0.1:CLOSED|1|127.0.0.1:CLOSED|127.0.0.1:CLOSED: 127.0.0.1 port CLOSED: Connection refused
-||2||no server address in DIR/state.json
-|localhost:UP|0|localhost:UP|
$(touch /tmp/vellamor-guard-pwned)||2||not a server address: $(touch /tmp/vellamor-guard-pwned)
`touch /tmp/vellamor-guard-pwned`:1||2||not a server address: `touch
TABLE
case_name=reach
check "a hostile address ran nothing" test ! -e /tmp/vellamor-guard-pwned
rm -f /tmp/vellamor-guard-pwned
# A node without a network (a namespace of its own): the name does not resolve, an address is
# unreachable; neither waits.
if unshare --net true 2> /dev/null; then
  state_api "$R/node" "manage.example.net:8443"
  rm -f "$R/node/answered-server"
  NETNS=1 reach "$R/node"
  check "no network: a name does not resolve (got $reach_rc: $reach_why)" \
    test "$reach_rc|$reach_why" = "1|manage.example.net:8443: the name does not resolve"
  check "no network: at once (took $took s)" test "$took" -le 2
  state_api "$R/node" "127.0.0.1:$up"
  NETNS=1 reach "$R/node"
  check "no network: an address cannot be reached (got $reach_rc: $reach_why)" \
    test "$reach_rc|$reach_why" = "1|127.0.0.1:$up: 127.0.0.1 port $up: Network is unreachable"
else
  echo "upgrade guard: WARNING: no network namespace here (unshare --net): the cases without a network were SKIPPED" >&2
fi

# The guard's verdicts with the server: prepare, then the node's server address, then run.
SERVER_BACK_AT_4S="$READY"'; [ $elapsed -lt 4000 ] || touch "$C/server/go"'
REPORTS_ONCE_UP="$SERVER_BACK_AT_4S"'; if [ -e "$C/server/up" ] && [ $elapsed -ge 5000 ] && [ ! -e "$C/data/last-report" ]; then date +%s > "$C/data/last-report"; fi'
with_server() {  # [full]: the node's server, refusing until the timeline opens it
  start_server "$C/server" "$@"
  state_api "$C/data" "127.0.0.1:$port"
}
waited_for_server() {
  check "WARN: the server cannot be reached, why, and the proof waits" \
    at_priority 4 "The server cannot be reached (127.0.0.1:$port: 127.0.0.1 port $port: $1): the proof of vellamor-agent $TO waits for it, until "
  check "status: waiting for the server" \
    grep -qE "^watching $TO \(from $FROM\): ready, waiting for the server 127\.0\.0\.1:$port, unreachable since [0-9:]+; until [0-9:]+ at the latest$" "$C/status.log"
}

# Unreachable past the first proof time, then reachable, and the agent reports: no rollback.
prepare server-back-reports yes yes "$REPORTS_ONCE_UP" "ok"
with_server
PROOF=2 run
proved "ready after [0-9]+ s, reported after [0-9]+ s"
waited_for_server "Connection refused"
check "INFO: the server can be reached again, and the new proof time" \
  grep -qE "^<6>The server can be reached again \(127\.0\.0\.1:$port\) after [0-9]+ s: vellamor-agent $TO must report to it by [0-9:]+$" <<< "$out"
check "waited past the proof time for the server (took $took s)" test "$took" -ge 4
check "the status showed the new proof time" \
  grep -qE "^watching $TO \(from $FROM\): ready and reporting to its server by [0-9:]+$" <<< "$(grep -A1 'waiting for the server' "$C/status.log" | tail -n 1)"

# Reachable again, and still no report within the proof time: rolled back.
prepare server-back-no-report yes yes "$SERVER_BACK_AT_4S" "ok"
with_server
PROOF=2 run
rolled_back "was ready but did not report to its server within 2 s after the server could be reached again"
waited_for_server "Connection refused"
check "a whole proof time after the server came back (took $took s)" test "$took" -ge 6

# Unreachable past the bound: rolled back, saying why.
prepare server-away-past-bound yes yes "$READY" "ok"
with_server
PROOF=2 WAIT=5 run
why=$(verdict | sed 's/^rolled back: //')
check "the reason: not reported, the server away (got: $why)" \
  grep -qE "^was ready but did not report to its server within [5-9] s, the server unreachable for the last [3-9] s$" <<< "$why"
rolled_back "$why"
waited_for_server "Connection refused"
check "at the bound, not before (took $took s)" test "$took" -ge 5 -a "$took" -le 9

# A server that does not answer at all: the same, and no try hangs.
prepare server-silent yes yes "$READY" "ok"
with_server full
PROOF=2 WAIT=4 run
why=$(verdict | sed 's/^rolled back: //')
rolled_back "$why"
check "the reason: the server away (got: $why)" grep -qF ", the server unreachable for the last" <<< "$why"
waited_for_server "no answer within 1 s"
check "at the bound (took $took s)" test "$took" -ge 4 -a "$took" -le 9

# Reachable, and no report within the proof time: rolled back as ever, without waiting.
prepare server-reachable-no-report yes yes "$READY" "ok"
with_server
open_server "$C/server"
run
rolled_back "was ready but did not report to its server within 3 s"
check "no wait for the server" not_said "cannot be reached"
check "at the proof time (took $took s)" test "$took" -ge 3 -a "$took" -le 5

# Failed starts, and no readiness, are the release's own: no wait for a server that is away.
prepare crash-loop-server-away yes yes "$NEW"'; active=activating sub=auto-restart; restarts=$((elapsed / 300))' "ok"
with_server
PROOF=20 run
rolled_back "failed and was restarted 3 times"
check "no wait for the server" not_said "cannot be reached"
prepare never-ready-server-away yes yes "$NEW; active=activating sub=start" "ok"
with_server
run
rolled_back "was not ready within 3 s"
check "no wait for the server" not_said "cannot be reached"

# A stop while it tries a server that does not answer: it ends at once all the same.
prepare stopped-while-trying yes no "$READY" ""
with_server full
PATH=$T/bin:$PATH GUARD_CASE=$C GUARD_STATE=$C/state PROOF_SECONDS=60 POLL_SECONDS=0.1 \
  PROBE_SECONDS=0 PROBE_TIMEOUT_SECONDS=30 sh "$SOURCE_DIR/debian/upgrade-guard" > "$C/out" 2>&1 &
guard=$!
date +%s%3N > "$C/began_ms"
sleep 1.5
check "it was trying the server" test -e "$C/state/.probe"
kill -TERM "$guard"
t0=$SECONDS
wait "$guard"
rc=$?
check "TERM while trying the server: ends at once (status $rc, $((SECONDS - t0)) s)" test "$rc" = 0 -a $((SECONDS - t0)) -le 2
check "the record stays for the next boot" test -f "$C/state/upgrade" -a ! -e "$C/state/last-upgrade"

echo "upgrade guard: $checks checks, $failures failed"
[ "$failures" = 0 ]
