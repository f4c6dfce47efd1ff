#!/usr/bin/env bash
# A stop at any moment, with the unmodified agent: while a screen program (fbset, convert, fbi)
# never ends and has left a child in a session of its own and a job in a group of its own, all
# ignoring TERM; while the server holds the registration or a status report unanswered; while
# the tunnel repair pauses; while the service manager leaves a restart unanswered; under a
# wrapper shell whose own children the agent inherits, with viewers fbi left running. Each case
# runs in its own sandbox, all at once, and checks: exit status 0, "Stopped" last, no warning or
# error after the signal, no process of the agent's left, no scratch directory, identity and
# status kept, and a next start that goes on as the same node.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"

CASES=(fbset convert fbi registration report repair player_restart wrapper)

if [ $# -eq 0 ]; then
  sandbox_run_cases "stop" "${CASES[@]}"
fi

sandbox_reexec "$@"
CASE=$1
sandbox_setup
log=$SB/agent.log
UNITS=vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
mkdir -p "$SB/pids"
# Only a hang fails this: the stop itself is measured by bench/stop_time.sh.
STOP_LIMIT=10

# A screen program that never ends: it starts a child that makes a session of its own (with a
# child of its own) and a job that bash puts into a group of its own, and all of them ignore TERM,
# as programs stuck in the kernel or with handlers of their own would. Each writes its number
# into $SB/pids, and each process's command line names $SB/bin, so that a leftover is found.
hanging() {  # program
  rm -f "$SB/bin/$1"
  cat > "$SB/bin/$1" << SH
#!/bin/bash
trap '' TERM
# convert is told where to write: it leaves half an image there, as a killed one would.
[ "$1" = convert ] && for last; do :; done && printf 'half an image' > "\$last"
setsid bash -c 'exec -a "$SB/bin/$1-setsid-child" sleep 4711 & echo \$! > "$SB/pids/$1.setsid-child"; echo \$\$ > "$SB/pids/$1.setsid"; exec -a "$SB/bin/$1-setsid" sleep 4712' &
set -m
bash -c 'echo \$\$ > "$SB/pids/$1.job"; exec -a "$SB/bin/$1-job" sleep 4713' &
set +m
echo \$\$ > "$SB/pids/$1.main"
exec -a "$SB/bin/$1-main" sleep 4714
SH
  chmod +x "$SB/bin/$1"
}

# The stand-ins as they answer on a device again.
usual_programs() {
  rm -f "$SB/bin/fbset" "$SB/bin/convert" "$SB/bin/fbi"
  cat > "$SB/bin/fbset" << 'SH'
#!/bin/sh
printf '\nmode "1280x720"\n    geometry 1280 720 1280 720 32\n    timings 0 0 0 0 0 0 0\nendmode\n\n'
SH
  cat > "$SB/bin/fbi" << SH
#!/bin/sh
echo "fbi \$*" >> "$SB/fbi.calls"
SH
  chmod +x "$SB/bin/fbset" "$SB/bin/fbi"
  ln -s /usr/bin/convert "$SB/bin/convert"
}

# A viewer as fbi may leave one: a daemon in a session of its own that outlives fbi, and a
# short-lived child; both are handed to the agent once fbi has ended.
leaving_viewer() {
  cat > "$SB/bin/fbi" << SH
#!/bin/bash
echo "fbi \$*" >> "$SB/fbi.calls"
setsid bash -c 'echo \$\$ > "$SB/pids/viewer"; exec -a "$SB/bin/viewer" sleep 4715' &
bash -c 'echo \$\$ > "$SB/pids/brief"; read -t 600 < "$SB/brief.fifo"' &
SH
  chmod +x "$SB/bin/fbi"
  mkfifo "$SB/brief.fifo"
}

# An image as convert would have made it (its signature is what the agent looks at), so that a
# start need not render one.
made_image() { printf '\x89PNG\r\n\x1a\nstand-in' > "$SB/data/uuid.png"; }

all_pids_written() {  # program
  local f
  for f in main setsid setsid-child job; do
    test -s "$SB/pids/$1.$f" || return 1
  done
}
# Process group and session of a process, read by the shell itself: fbset's own limit is 10 s,
# and nothing slow may come between the awaited event and the signal.
group_and_session() {  # pid
  local stat fields
  read -r stat < "/proc/$1/stat" || return 1
  read -ra fields <<< "${stat##*) }"
  echo "${fields[2]} ${fields[3]}"
}
wait_hanging() {  # program
  sandbox_poll 120 all_pids_written "$1" || sandbox_fail "$1 and its children did not all start"
  # The two that left have really left: another session, another group.
  local main setsid job
  main=$(group_and_session "$(< "$SB/pids/$1.main")")
  setsid=$(group_and_session "$(< "$SB/pids/$1.setsid")")
  job=$(group_and_session "$(< "$SB/pids/$1.job")")
  ESCAPES="$main|$setsid|$job"
}
# Checked once the signal is out.
check_escapes() {
  local main setsid job
  IFS='|' read -r main setsid job <<< "$ESCAPES"
  sandbox_expect "the child is in a session of its own ($setsid, not $main)" test "${setsid#* }" != "${main#* }"
  sandbox_expect "the job is in a group of its own ($job, not $main)" test "${job% *}" != "${main% *}"
}

stat_count() {  # method: node requests of it the server has seen
  sandbox_devserver GET /admin/stats | python3 -c 'import json,sys; print(json.load(sys.stdin)["requests"][sys.argv[1]])' "$1"
}
requests_at_least() { [ "$(stat_count "$1")" -ge "$2" ]; }
wait_requests() {  # method, count, timeout seconds
  sandbox_poll "$3" requests_at_least "$1" "$2" || sandbox_fail "fewer than $2 $1 requests within $3 s"
}
server_nodes() {
  sandbox_devserver GET /admin/nodes | python3 -c 'import json,sys; print(" ".join(sorted(json.load(sys.stdin))))'
}

start() {  # devserver flags...
  sandbox_start_service_manager "$UNITS"
  # shellcheck disable=SC2068
  sandbox_start_devserver $@
  sandbox_write_config debug
  sandbox_start_agent
}

# Nothing runs any more whose command line names the sandbox's programs.
leftovers() { pgrep -af -- "$SB/bin/" || true; }
none_left() { [ -z "$(leftovers)" ]; }

# The stop and what must hold after it. Sets UUID, TOKEN and STATUS to what the node had.
stop_and_check() {  # the record that names what was cut short
  # Read without starting anything, so that the signal follows the awaited event closely.
  UUID=$(< "$SB/data/uuid") 2> /dev/null
  TOKEN=$(< "$SB/data/token") 2> /dev/null
  STATUS=$(grep -m1 '^  "status": ' "$SB/data/state.json" 2> /dev/null | tr -dc 0-9)
  local lines t0 t1 calls
  lines=$(wc -l < "$log")
  calls=$(wc -l < "$SB/calls.log")
  t0=$(date +%s%N)
  kill -TERM "$AGENT_PID"
  sandbox_poll "$STOP_LIMIT" sandbox_agent_gone || sandbox_fail "agent still running $STOP_LIMIT s after TERM"
  t1=$(date +%s%N)
  wait "$AGENT_PID"
  AGENT_STATUS=$?
  echo "stopped in $(((t1 - t0) / 1000000)) ms"
  sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0
  sandbox_expect "Stopped is the last record" bash -c "tail -n 1 '$log' | grep -q 'level=INFO msg=Stopped\$'"
  sandbox_expect "the main loop ended as ever" grep -q 'msg="Exiting main loop"' "$log"
  sandbox_expect "what was cut short is named: $1" bash -c "tail -n +$((lines + 1)) '$log' | grep -qF -- '$1'"
  sandbox_expect "no warning or error after the signal" \
    bash -c "! tail -n +$((lines + 1)) '$log' | grep -E 'level=(WARN|ERROR)'"
  # Killed processes may linger a moment as zombies of init.
  sandbox_poll 10 none_left || true
  sandbox_expect "no process of the agent's left: $(leftovers | tr '\n' ' ')" none_left
  local f
  for f in "$SB"/pids/*; do
    [ -f "$f" ] || continue
    sandbox_expect "$(basename "$f") ended" bash -c "! ps -o stat= -p $(cat "$f") | grep -qv Z"
  done
  sandbox_expect "no call to the service manager after the signal" test "$(wc -l < "$SB/calls.log")" = "$calls"
  sandbox_expect "no scratch directory left" bash -c "! ls -A '$SB/data' | grep -q '^\.uuid\.png\.'"
  sandbox_expect "the identity kept" test "$(cat "$SB/data/uuid"):$(cat "$SB/data/token")" = "$UUID:$TOKEN"
  # A stop during start-up writes the record the start made; later ones keep the status.
  if [ -n "$STATUS" ]; then
    sandbox_expect "status $STATUS kept" sandbox_status_is "$STATUS"
  else
    sandbox_expect "state written" test -s "$SB/data/state.json"
  fi
  cp "$log" "$SB/agent.log.stop"
  : > "$log"
  rm -f "$SB/pids"/*
}

# A next start goes on as the same node: one node at the server, under the same UUID.
same_node_again() {
  sandbox_expect "one node at the server, the same one" test "$(server_nodes)" = "$UUID"
  sandbox_expect "same identity" test "$(cat "$SB/data/uuid"):$(cat "$SB/data/token")" = "$UUID:$TOKEN"
  sandbox_stop_agent 40
  sandbox_expect "exit status 0 at the end" test "$AGENT_STATUS" = 0
  echo "$CASE: all checks passed"
}

# A stop during start-up, in one of the screen programs; the next start registers.
case_screen_program() {  # program
  hanging "$1"
  # fbi shows an image that is there: no convert before it.
  [ "$1" = fbi ] && made_image
  start --approve-after -1
  wait_hanging "$1"
  stop_and_check "level=INFO msg=\"Program ended by the stop\" program=$1"
  check_escapes
  sandbox_expect "not registered before the stop" test "$(stat_count PUT)" = 0
  sandbox_expect "no image left half made" bash -c "[ '$1' != convert ] || ! test -e '$SB/data/uuid.png'"
  usual_programs
  sandbox_start_agent
  # The real convert renders the image first: seconds, more on a loaded machine.
  sandbox_wait_log 'msg="Node wait approving"' 200
  sandbox_expect "registered once" test "$(stat_count PUT)" = 1
  same_node_again
}

case_fbset() { case_screen_program fbset; }
case_convert() { case_screen_program convert; }
case_fbi() { case_screen_program fbi; }

case_registration() {
  # The server takes the registration and never answers it. The viewer fbi left behind at start
  # is the agent's to end.
  leaving_viewer
  made_image
  start --approve-after -1 --mode '{"PUT":{"answer":"silent"}}'
  sandbox_wait_file "$SB/pids/viewer" 60
  sandbox_wait_file "$SB/pids/brief" 60
  local brief viewer
  brief=$(cat "$SB/pids/brief") viewer=$(cat "$SB/pids/viewer")
  # Both are handed to the agent once fbi has ended; the brief one is reaped when it ends.
  sandbox_poll 60 bash -c "[ \"\$(ps -o ppid= -p $viewer | tr -d ' ')\" = $AGENT_PID ]" ||
    sandbox_fail "the viewer was not handed to the agent"
  sandbox_poll 60 bash -c "[ \"\$(ps -o ppid= -p $brief | tr -d ' ')\" = $AGENT_PID ]" ||
    sandbox_fail "the brief child was not handed to the agent"
  echo end > "$SB/brief.fifo"
  sandbox_poll 60 bash -c "! test -e /proc/$brief" || sandbox_fail "the brief child was left a zombie"
  echo "ok: the brief child, handed to the agent, was reaped"
  wait_requests PUT 1 60
  stop_and_check 'level=INFO msg="Request cut short by the stop" method=PUT'
  sandbox_expect "still SETUPPED" sandbox_status_is 1
  sandbox_expect "the server knows no node" test -z "$(server_nodes)"
  sandbox_devserver POST /admin/mode '{}' > /dev/null
  usual_programs
  sandbox_start_agent
  sandbox_wait_log 'msg="Node wait approving"' 60
  same_node_again
}

case_report() {
  # An active node's status report, held unanswered by the server.
  made_image
  start --approve-after 0 --mode '{"POST":{"answer":"silent"}}'
  sandbox_wait_status 6 60
  wait_requests POST 1 60
  stop_and_check 'level=INFO msg="Request cut short by the stop" method=POST'
  sandbox_devserver POST /admin/mode '{}' > /dev/null
  local posts
  posts=$(stat_count POST)
  sandbox_start_agent
  wait_requests POST $((posts + 1)) 60
  sandbox_wait_log 'msg="Request result" method=POST' 60
  sandbox_expect "still ACTIVATED" sandbox_status_is 6
  same_node_again
}

case_repair() {
  # The gateway falls silent; the repair restarts stunnel and pauses before the relay.
  made_image
  start --approve-after 0
  sandbox_wait_status 6 60
  sandbox_wait_log 'msg="Tunnel OK"' 60
  sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  sandbox_poll 60 grep -q 'RestartUnit stunnel4.service' "$SB/calls.log" || sandbox_fail "no repair"
  stop_and_check 'level=INFO msg="Tunnel repair cut short by the stop"'
  sysctl -qw net.ipv4.icmp_echo_ignore_all=0
  sandbox_start_agent
  sandbox_wait_log 'msg="Tunnel OK"' 60
  same_node_again
}

case_player_restart() {
  # The service manager takes the player's restart and never answers.
  made_image
  "$SERVICE_MANAGER" --socket /run/systemd/private --units "$UNITS" --log "$SB/calls.log" \
    --ready-file "$SB/manager.ready" --silent > "$SB/manager.out" 2>&1 &
  local manager=$!
  sandbox_wait_file "$SB/manager.ready" 10 || sandbox_fail "service manager did not start"
  sandbox_start_devserver --approve-after 0
  sandbox_write_config debug
  sandbox_start_agent
  sandbox_poll 60 grep -q 'ListUnits -> (silent)' "$SB/calls.log" || sandbox_fail "no call to the manager"
  stop_and_check 'level=INFO msg="vistrel: Service restart cut short by the stop"'
  kill "$manager"
  wait "$manager" 2> /dev/null
  rm -f "$SB/manager.ready"
  sandbox_start_service_manager "$UNITS"
  local posts
  posts=$(stat_count POST)
  sandbox_start_agent
  wait_requests POST $((posts + 1)) 60
  sandbox_expect "still ACTIVATED" sandbox_status_is 6
  same_node_again
}

case_wrapper() {
  # Started as `bash -c 'sleep ... & exec agent ...'`: the wrapper's children become the agent's.
  # A sleeper; a subshell that, once told, hands an orphan of its own to the agent (its subreaper)
  # and ends, a zombie only the agent could reap. None of them is the agent's to end or reap.
  # fbi leaves two viewers in sessions of their own: one that ends on TERM, one that ignores it.
  made_image
  cat > "$SB/bin/viewer" << SH
#!/bin/bash
trap 'echo term > "$SB/viewer.term"; exit 0' TERM
echo \$\$ > "$SB/pids/viewer"
while :; do sleep 0.05; done
SH
  cat > "$SB/bin/stubborn" << SH
#!/bin/bash
trap '' TERM
echo \$\$ > "$SB/pids/stubborn"
exec -a "$SB/bin/stubborn-sleep" sleep 4718
SH
  cat > "$SB/bin/fbi" << SH
#!/bin/bash
echo "fbi \$*" >> "$SB/fbi.calls"
setsid "$SB/bin/viewer" &
setsid "$SB/bin/stubborn" &
SH
  chmod +x "$SB/bin/viewer" "$SB/bin/stubborn" "$SB/bin/fbi"
  local inh=$SB/inherited
  mkdir -p "$inh"
  sandbox_start_service_manager "$UNITS"
  sandbox_start_devserver --approve-after -1
  sandbox_write_config debug
  # shellcheck disable=SC2016
  PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" bash -c '
    d=$1
    shift
    exec -a inherited-sleeper sleep 4716 &
    echo $! > "$d/sleeper"
    (
      until [ -e "$d/go" ]; do sleep 0.05; done
      bash -c "exec -a inherited-orphan sleep 4717 & echo \$! > \"$d/orphan\""
      echo $BASHPID > "$d/ended"
    ) &
    exec "$@"' wrapper "$inh" "$AGENT_BINARY" "$SB/agent.ini" >> "$SB/agent.log" 2>> "$SB/agent.err" &
  AGENT_PID=$!
  sandbox_wait_file "$SB/pids/viewer" 60 || sandbox_fail "no viewer"
  sandbox_wait_file "$SB/pids/stubborn" 60 || sandbox_fail "no stubborn viewer"
  sandbox_wait_log 'msg="Node wait approving"' 60
  : > "$inh/go"
  sandbox_wait_file "$inh/orphan" 60 || sandbox_fail "the wrapper's child left no orphan"
  sandbox_wait_file "$inh/ended" 60 || sandbox_fail "the wrapper's child did not end"
  local sleeper orphan ended
  sleeper=$(< "$inh/sleeper") orphan=$(< "$inh/orphan") ended=$(< "$inh/ended")
  sandbox_poll 60 bash -c "[ \"\$(ps -o ppid= -p $orphan | tr -d ' ')\" = $AGENT_PID ]" ||
    sandbox_fail "the wrapper's orphan was not handed to the agent"
  sandbox_poll 60 bash -c "ps -o stat= -p $ended | grep -q Z" || sandbox_fail "the wrapper's child is no zombie"
  # Cycles that reap what the programs left pass it by.
  sandbox_wait_log 'msg="Cicle finished"' 60 $(($(sandbox_count_log 'msg="Cicle finished"') + 2))
  sandbox_expect "the wrapper's ended child is not reaped" bash -c "ps -o stat=,ppid= -p $ended | grep -q '^Z *$AGENT_PID\$'"
  stop_and_check 'level=INFO msg="Programs left running ended"'
  sandbox_expect "the viewer was sent TERM first" test "$(cat "$SB/viewer.term" 2> /dev/null)" = term
  sandbox_expect "the stubborn viewer was killed after it: $(grep -o 'msg="Programs left running ended".*' "$SB/agent.log.stop")" \
    grep -q 'msg="Programs left running ended" terminated=[2-9] killed=[1-9]' "$SB/agent.log.stop"
  sandbox_expect "the wrapper's sleeper still runs" bash -c "ps -o stat= -p $sleeper | grep -qv Z"
  sandbox_expect "the orphan it handed to the agent still runs" bash -c "ps -o stat= -p $orphan | grep -qv Z"
  kill -KILL "$sleeper" "$orphan"
  usual_programs
  sandbox_start_agent
  sandbox_wait_log 'msg="Node still wait for approve"' 60
  same_node_again
}

"case_$CASE"
