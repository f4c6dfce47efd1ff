#!/usr/bin/env bash
# The upgrade guard's decisions (debian/upgrade-guard), case by case, against stand-ins for what
# it asks and runs: systemctl (the agent's unit as a scripted timeline), dpkg-query, apt-get,
# dpkg and systemd-notify. The guard itself, the clock, stat and the files are real, in a
# temporary folder. The box (tests/box) runs the guard with a real systemd, apt and dpkg.
#   tests/debian/upgrade_guard_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
T=$(mktemp -d /tmp/vellamor-guard.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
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
    timeout 30 sh "$SOURCE_DIR/debian/upgrade-guard" 2>&1)
  rc=$?
  took=$((SECONDS - t0))
}
run_guard() { prepare "$@" && run; }
said() { grep -qF -- "$1" <<< "$out"; }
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

echo "upgrade guard: $checks checks, $failures failed"
[ "$failures" = 0 ]
