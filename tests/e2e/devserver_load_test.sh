#!/usr/bin/env bash
# The development server as an overloaded server, driven by curl: 503 with a Retry-After in
# seconds and as an HTTP date, rules that end after a time, a verbatim Retry-After; its load
# record (per second and method, per node, the requests that came before a Retry-After ran out,
# connections and TLS handshakes) from GET /admin/load, the request log and the file written at
# exit; the state kept only at exit; more connections held open than the library's usual pool.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup

json() {  # python expression over the document on stdin, bound to d
  python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"
}
# One node request with curl; prints the status code and keeps the headers in $SB/headers.
node() {  # method, uuid
  curl -s --cacert "$SB/ca/ca.pem" -u "$2:token-$2" -X "$1" -d "{\"UUID\":\"$2\"}" \
    -D "$SB/headers" -o /dev/null -w '%{http_code}' "https://127.0.0.1:$DEV_PORT/node/$2"
}
header() { grep -i "^$1:" "$SB/headers" | cut -d: -f2- | tr -d '\r' | sed 's/^ //'; }

# A state file whose next node gets number 600: its tunnel address takes two bytes.
echo '{"next_id":600,"nodes":[]}' > "$SB/state.json"
echo '{"wg":{"local":{"address":"10.100.{n16}/32"}}}' > "$SB/data.json"
sandbox_start_devserver --approve-after 0 --data "$SB/data.json" --state-file "$SB/state.json" --save exit \
  --request-log "$SB/requests.log" --load-file "$SB/load.json" --threads 40 --keep-alive 30 \
  --mode '{"POST":{"code":503,"retry_after":30}}'

sandbox_expect "registration answered normally" test "$(node PUT a)" = 201
node PUT b > /dev/null
nodes_have() { sandbox_devserver GET /admin/nodes | grep -qF "$1"; }
sandbox_expect "a node gets its number as two address bytes" nodes_have '"address":"10.100.2.89/32"'
sandbox_expect "state kept only at exit" bash -c "! grep -q '\"a\"' '$SB/state.json'"

sandbox_expect "the mode given at start answers 503" test "$(node POST a)" = 503
sandbox_expect "with Retry-After in seconds" test "$(header Retry-After)" = 30
sandbox_expect "a GET is not under the POST rule" test "$(node GET a)" = 200

# Two rules at once: a date for POST, a text for GET, both ending after 10 seconds.
sandbox_devserver POST /admin/mode \
  '{"POST":{"code":503,"retry_after":20,"retry_after_date":true,"seconds":10},"GET":{"code":429,"retry_after":"soon","seconds":10}}' \
  > "$SB/mode.json"
before=$(date +%s)
post_b=$(node POST b)
after=$(date +%s)
date_value=$(header Retry-After)
get_b=$(node GET b)
text_value=$(header Retry-After)
sandbox_expect "the rules in force show the time left" \
  test "$(json 'd["POST"]["seconds"], d["POST"]["retry_after_date"], d["GET"]["retry_after"]' < "$SB/mode.json")" = "10 True soon"
sandbox_expect "503 again" test "$post_b" = 503
sandbox_expect "the date names a whole second 20 s ahead or just after ($date_value)" python3 - "$date_value" "$before" "$after" <<'PY'
import sys
from email.utils import parsedate_to_datetime
t = parsedate_to_datetime(sys.argv[1]).timestamp()
assert sys.argv[1].endswith(" GMT") and int(sys.argv[2]) + 20 <= t <= int(sys.argv[3]) + 21, t
PY
sandbox_expect "429 under the GET rule" test "$get_b" = 429
sandbox_expect "with the text as it is" test "$text_value" = soon
no_rules() { [ "$(sandbox_devserver GET /admin/mode)" = '{}' ]; }
sandbox_expect "the rules end by themselves" sandbox_poll 30 no_rules
sandbox_expect "and the server answers normally again" test "$(node POST b)" = 202
sandbox_expect "with no Retry-After" test -z "$(header Retry-After)"

# Each request is held against the Retry-After of the answer before it: node a's GET came about
# 30 s early, node b's GET before its date; a text names no time, so b's last POST is not early.
sandbox_devserver GET /admin/load > "$SB/load-now.json"
sandbox_expect "requests per method" \
  test "$(json 'd["requests"]["PUT"], d["requests"]["POST"], d["requests"]["GET"]' < "$SB/load-now.json")" = "2 3 2"
sandbox_expect "per second the same in all" \
  test "$(json 'sum(s["PUT"] + s["POST"] + s["GET"] for s in d["seconds"])' < "$SB/load-now.json")" = 7
sandbox_expect "Retry-After answers and early returns per node" \
  test "$(json 'd["nodes"]["a"]["retry_after"], d["nodes"]["a"]["early"], d["nodes"]["b"]["retry_after"], d["nodes"]["b"]["early"], d["early"]' < "$SB/load-now.json")" = "1 1 1 1 2"
sandbox_expect "how early, at most" \
  test "$(json '25000 <= d["nodes"]["a"]["early_ms"] <= 30000 and d["early_ms"] == max(n["early_ms"] for n in d["nodes"].values())' < "$SB/load-now.json")" = True
sandbox_expect "one connection and one handshake per curl run (and the admin requests)" \
  test "$(json 'd["connections"] == d["handshakes"] >= 7' < "$SB/load-now.json")" = True
sandbox_expect "request log: a line per request, early flagged" \
  test "$(awk '{n++; e += $6} END {print n, e}' "$SB/requests.log")" = "7 2"
sandbox_expect "request log: the deadline of a date is the date" \
  awk -v d="$(python3 -c "from email.utils import parsedate_to_datetime as p; print(int(p('$date_value').timestamp()) * 1000)")" \
  '$2 == "POST" && $3 == 503 && $5 == d {found = 1} END {exit !found}' "$SB/requests.log"

# Two requests over one kept-alive connection: one more connection and one more handshake.
conns=$(json 'd["connections"]' < "$SB/load-now.json")
curl -s --cacert "$SB/ca/ca.pem" -o /dev/null -o /dev/null \
  "https://127.0.0.1:$DEV_PORT/admin/mode" "https://127.0.0.1:$DEV_PORT/admin/mode"
sandbox_devserver GET /admin/load > "$SB/load-now.json"
sandbox_expect "a kept-alive connection is one handshake" \
  test "$(json 'd["connections"], d["handshakes"]' < "$SB/load-now.json")" = "$((conns + 2)) $((conns + 2))"

# More open connections than the library's usual 8 workers: each holds a thread (40 here).
python3 - "$SB/ca/ca.pem" "$DEV_PORT" > "$SB/held.out" 2>&1 <<'PY' &
import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[1])
held = []
for _ in range(30):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2]))), server_hostname="127.0.0.1")
    s.sendall(b"GET /admin/mode HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    held.append(s)
print("held", len(held), flush=True)
time.sleep(60)
PY
held_pid=$!
sandbox_expect "30 connections held open" sandbox_poll 30 grep -q "held 30" "$SB/held.out"
sandbox_expect "and a node is still answered at once" \
  test "$(curl -s --max-time 5 --cacert "$SB/ca/ca.pem" -u a:token-a -X POST -d '{"UUID":"a"}' -o /dev/null \
          -w '%{http_code}' "https://127.0.0.1:$DEV_PORT/node/a")" = 202
kill "$held_pid"; wait "$held_pid" 2>/dev/null

kill -TERM "$DEVSERVER_PID"
sandbox_expect "the load record is written at exit" sandbox_poll 20 test -s "$SB/load.json"
sandbox_expect "with every node request" test "$(json 'sum(d["requests"].values())' < "$SB/load.json")" = 8
sandbox_expect "and the state at exit" sandbox_poll 20 grep -q '"a"' "$SB/state.json"

# Flags that cannot hold are refused.
for bad in "--threads 0" "--save sometimes" "--mode {\"ALL\":{\"seconds\":-1}}"; do
  # shellcheck disable=SC2086
  "$DEVSERVER" --cert "$SB/ca/server.pem" --key "$SB/ca/server.key" $bad > /dev/null 2>&1
  sandbox_expect "refused: $bad" test $? = 2
done
echo "devserver load: all checks passed"
