#!/usr/bin/env bash
# The unmodified agent against a misbehaving management server: an HTML registration answer,
# then status polls answered 401, 500, HTML, empty, gzip, by a redirect, and not at all. The node
# keeps its status through all of it, every cycle stays bounded, and approval still works after.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup

sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after -1
sandbox_write_config debug
log=$SB/agent.log

mode() { sandbox_devserver POST /admin/mode "$1" | grep -q '"GET"\|"PUT"\|{}' || sandbox_fail "mode $1 refused"; }
cycles() { sandbox_count_log 'msg="Cicle finished"'; }

mode '{"PUT":{"answer":"html","times":1}}'
sandbox_start_agent
sandbox_wait_log 'msg="Cicle finished"' 30 1
sandbox_expect "HTML registration answer is malformed" grep -q 'level=ERROR msg="Malformed response" method=PUT .* body="<' "$log"
sandbox_expect "node stays SETUPPED" grep -q 'msg="Node registering failed"' "$log"

# Second cycle registers; from then on each cycle polls once. One misbehaviour per poll.
sandbox_wait_log 'msg="Node wait approving"' 30
# A new rule replaces the old one, so each must be taken by a poll, and its cycle
# ended, before the next is set.
no_rules() { [ "$(sandbox_devserver GET /admin/mode)" = '{}' ]; }
for rule in '{"GET":{"code":401,"times":1}}' '{"GET":{"code":500,"times":1}}' \
            '{"GET":{"answer":"html","times":1}}' '{"GET":{"answer":"empty","times":1}}' \
            '{"GET":{"answer":"gzip","times":1}}' '{"GET":{"answer":"redirect","times":1}}'; do
  mode "$rule"
  sandbox_poll 40 no_rules || sandbox_fail "rule $rule not taken within 40 s"
  sandbox_wait_log 'msg="Cicle finished"' 30 "$(sandbox_count_log 'msg="Main running"')"
done

# A server that accepts the request and never answers: the poll gives up, the cycle ends.
n=$(cycles)
mode '{"GET":{"answer":"silent"}}'
sandbox_wait_log 'msg="Main running"' 30 $((n + 1))
start=$(date +%s)
sandbox_wait_log 'msg="Cicle finished"' 100 $((n + 1))
took=$(( $(date +%s) - start ))
mode '{}'
sandbox_expect "silent server bounded ($took s)" test "$took" -le 75

uuid=$(cat "$SB/data/uuid")
sandbox_devserver POST "/admin/approve/$uuid" '' >/dev/null
sandbox_wait_log 'msg="Node approved"' 40
sandbox_stop_agent 90
sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0

sandbox_expect "401 and 500 answers bring no node data" test "$(sandbox_count_log 'msg="Have no node data"')" -ge 2
sandbox_expect "three malformed answers" test "$(sandbox_count_log 'msg="Malformed response"')" -eq 3
sandbox_expect "failed polls logged" test "$(sandbox_count_log 'level=ERROR msg="Node getting status failed"')" -eq 3
sandbox_expect "gzip and redirect answers read" test "$(sandbox_count_log 'msg="Node still wait for approve"')" -ge 3
sandbox_expect "status never changed by the faults" bash -c "! grep -q 'msg=\"Node connected\"' '$log' || grep -q 'msg=\"Node approved\"' '$log'"
sandbox_expect "token never in the log" bash -c "! grep -qF \"\$(cat '$SB/data/token')\" '$log'"
echo "server faults: all checks passed"
