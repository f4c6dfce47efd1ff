#!/usr/bin/env bash
# The unmodified agent against a server that hands out hostile node data: values with line
# breaks that would add "PreUp =", "exec =" or a new [section] to the device's files, and values
# that are not what their field is. Each record is refused whole (the node stays waiting although
# the server approved it, an active node keeps its files byte for byte), and the files written
# from well-formed data pass wg-quick's and stunnel's own readers.
set -uo pipefail
source "$(dirname "$0")/lib/sandbox.sh"
sandbox_reexec "$@"
sandbox_setup

sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after -1
sandbox_write_config debug
log=$SB/agent.log
sandbox_start_agent
sandbox_wait_log 'msg="Node wait approving"' 30
uuid=$(cat "$SB/data/uuid")

KEY=ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA=
# The development server's defaults with one member replaced: path (dotted) and JSON value.
record() {  # path, json value
  python3 - "$1" "$2" "$KEY" "127.0.0.1:$DEV_PORT" <<'PY'
import json, sys
path, value, key, api = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
r = {"hostname": "screen-e2e", "api": api,
     "wg": {"subnet": "10.100.0.0/24", "hosts": "", "local": {"address": "10.100.0.2/32"},
            "server": {"endpoint": "127.0.0.1:51820", "publickey": key}},
     "stunnel": {"accept": "127.0.0.1:51821", "connect": "127.0.0.1:4443"},
     "screen": {"api": "http://127.0.0.1:8080", "version": 1}}
if path:
    node = r
    *parents, last = path.split(".")
    for p in parents:
        node = node[p]
    node[last] = value
print(json.dumps(r))
PY
}
edit() { sandbox_devserver POST "/admin/node/$uuid" "$(record "$1" "$2")" | grep -q . || sandbox_fail "edit $1 refused"; }
refusals() { sandbox_count_log "msg=\"Server data refused\" field=$1 "; }

# Field, hostile value (JSON). The first stays in place while the server approves the node.
cases=(
  'wg.server.endpoint|"127.0.0.1:51820\n[Interface]\nPreUp = id > /tmp/pwned"'
  'wg.local.address|"10.100.0.2/32\nPostUp = id"'
  'wg.subnet|"10.100.0.0/24\r\n[Peer]"'
  'wg.hosts|"10.0.0.0/8, evil"'
  'wg.server.publickey|"c2VydmVy"'
  'stunnel.accept|"127.0.0.1:51821\nexec = /bin/sh"'
  'stunnel.connect|"127.0.0.1:4443\n[evil]\nclient = no"'
  'screen.api|"http://127.0.0.1:8080\n[global]\ntype = evil"'
  'hostname|"screen\u0000x"'
  'api|"127.0.0.1:1/evil"'
)
first=1
for c in "${cases[@]}"; do
  field=${c%%|*}
  value=${c#*|}
  n=$(refusals "$field")
  edit "$field" "$value"
  if [ "$first" = 1 ]; then
    sandbox_devserver POST "/admin/approve/$uuid" '' >/dev/null
    first=0
  fi
  sandbox_wait_log "msg=\"Server data refused\" field=$field " 40 $((n + 1))
done
sandbox_expect "every field refused, at ERROR" test "$(grep -c 'level=ERROR msg="Server data refused"' "$log")" -ge "${#cases[@]}"
sandbox_expect "approval not taken with hostile data" bash -c "! grep -q 'msg=\"Node approved\"' '$log'"
sandbox_expect "state file still WAITING" grep -q '"status": 2' "$SB/data/state.json"
sandbox_expect "no hostile value in the state file" bash -c "! grep -qE 'PreUp|PostUp|exec =|evil|pwned' '$SB/data/state.json'"
sandbox_expect "no configuration written" bash -c "! test -e '$SB/wg/meridane.conf' && ! test -e '$SB/stunnel/stunnel.conf'"
sandbox_expect "every log line is one record" bash -c "! grep -qv '^time=' '$log'"

# Well-formed data: approved, active, files written.
edit "" '""'
sandbox_wait_log 'msg="Node activated"' 40
sandbox_wait_log 'msg="Tunnel OK"' 30
wgconf=$SB/wg/meridane.conf
stconf=$SB/stunnel/stunnel.conf
sandbox_expect "files have their templates' lines" bash -c "test \$(wc -l < '$wgconf') = 12 && test \$(wc -l < '$stconf') = 12 && test \$(wc -l < /etc/vistrel/vistrel.ini) = 13"
sandbox_expect "wg-quick reads meridane.conf" bash -c "wg-quick strip '$wgconf' > '$SB/stripped' && test \$(grep -c . '$SB/stripped') = 9 && grep -qx 'Endpoint = 127.0.0.1:51820' '$SB/stripped' && ! grep -q '^Address\|^MTU\|^PreUp' '$SB/stripped'"
# stunnel reads the file as it would on the device (inside this sandbox's network); its chroot
# and pid file go to a private tmpfs.
mount -t tmpfs tmpfs /var/lib/stunnel4
sandbox_expect "stunnel reads stunnel.conf" stunnel4 "$stconf"
sandbox_poll 10 test -s /var/lib/stunnel4/stunnel4.pid && kill "$(cat /var/lib/stunnel4/stunnel4.pid)"
sandbox_poll 10 bash -c '! pgrep -F /var/lib/stunnel4/stunnel4.pid >/dev/null'
umount /var/lib/stunnel4

# An active node takes in server data every sixth cycle: hostile data there leaves every file as
# it was.
sums() { sha256sum "$wgconf" "$stconf" /etc/vistrel/vistrel.ini "$SB/stunnel/psk.txt"; }
before=$(sums)
for field in stunnel.connect wg.server.endpoint; do
  n=$(refusals "$field")
  case $field in
    stunnel.connect) edit "$field" '"127.0.0.1:4443\nexec = /bin/sh"' ;;
    wg.server.endpoint) edit "$field" '"[::1]:51820\n[Interface]\nPreUp = id"' ;;
  esac
  sandbox_wait_log "msg=\"Server data refused\" field=$field " 80 $((n + 1))
done
sandbox_wait_log 'msg="Tunnel OK"' 30 $(( $(sandbox_count_log 'msg="Tunnel OK"') + 1 ))
sandbox_expect "files unchanged by refused data" test "$(sums)" = "$before"
sandbox_expect "no injected line anywhere" bash -c "! grep -qE '^(PreUp|PostUp|exec|client = no|type = evil|\\[evil\\])' '$wgconf' '$stconf' /etc/vistrel/vistrel.ini"
sandbox_expect "the node's own data kept" bash -c "grep -q '\"endpoint\": \"127.0.0.1:51820\"' '$SB/data/state.json' && grep -q '\"status\": 6' '$SB/data/state.json'"

sandbox_stop_agent 40
sandbox_expect "exit status 0" test "$AGENT_STATUS" = 0
sandbox_expect "no pwned file" bash -c "! test -e /tmp/pwned"
echo "hostile data: all checks passed"
