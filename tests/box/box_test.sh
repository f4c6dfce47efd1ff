#!/usr/bin/env bash
# A device in a box: the Debian package installed into a Debian root booted with a real
# systemd, with a real WireGuard tunnel and a real stunnel to a "central" namespace that holds
# the development management server. Prints each step as it passes; stops at the first that
# does not.
#
# It goes the README's "Install on a device" path as an operator would, and runs every
# command of it; "README n" comments mark them (n: the path's step).
#
#   tests/box/box_test.sh [path/to/vellamor-agent_*.deb]
#
# Without an argument it takes $VELLAMOR_DEB, else build/package's package (built with
# scripts/package when there is none). The previous release, for the rollback step, is built
# once per machine from git history into the cache (a clone without that history skips the
# step, loudly); the releases after this one, for the upgrade guard's steps (upgrade_steps.sh),
# once per tree. Needs root. Environment: TOOLS_DIR (the folder with devserver/vellamor-devserver
# and udp2tcp/vellamor-udp2tcp, default build/normal/tools), BOX_CACHE (default
# /var/cache/vellamor-box), BOX_KEEP=1 keeps the run's folder.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=${SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export SOURCE_DIR
# shellcheck source=lib/root.sh
source "$here/lib/root.sh"

# Host programs the box needs: the root builder, the central side's peers and tools.
box_host_packages() {
  local packages=(debootstrap wireguard-go wireguard-tools stunnel4 socat curl python3
                  iproute2 iputils-ping util-linux procps openssl reprepro gnupg dpkg-dev) missing=() p
  for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  box_say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
}

if [ "${BOX_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "box: needs root" >&2; exit 1; }
  start=$(date +%s)
  box_host_packages || { echo "box: FAIL: host packages" >&2; exit 1; }
  deb=${1:-${VELLAMOR_DEB:-}}
  if [ -z "$deb" ]; then
    deb=$(ls -t "$SOURCE_DIR"/build/package/vellamor-agent_*.deb 2>/dev/null | head -n 1)
    if [ -z "$deb" ]; then
      "$SOURCE_DIR/scripts/package" || { echo "box: FAIL: scripts/package" >&2; exit 1; }
      deb=$(ls -t "$SOURCE_DIR"/build/package/vellamor-agent_*.deb | head -n 1)
    fi
  fi
  [ -f "$deb" ] || { echo "box: FAIL: no package at '$deb'" >&2; exit 1; }
  TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
  for tool in devserver/vellamor-devserver udp2tcp/vellamor-udp2tcp; do
    [ -x "$TOOLS_DIR/$tool" ] ||
      { echo "box: FAIL: no $tool in $TOOLS_DIR (build the normal tree first)" >&2; exit 1; }
  done
  lower=$(box_build_deps "$deb") || { echo "box: FAIL: could not build the box's root" >&2; exit 1; }
  box_say "root ready in $(($(date +%s) - start)) s: $lower"
  previous=$(box_previous_deb)
  case $? in
  0) box_say "previous release: $previous" ;;
  2)
    previous=
    echo "box: ======================================================================" >&2
    echo "box: WARNING: this clone has no git history of $BOX_PREVIOUS_VERSION (shallow or" >&2
    echo "box: exported): the rollback step is SKIPPED. Use a full clone to run it." >&2
    echo "box: ======================================================================" >&2
    ;;
  *) echo "box: FAIL: could not build the previous release $BOX_PREVIOUS_VERSION" >&2; exit 1 ;;
  esac
  # Releases after this one for the upgrade guard's steps: two broken, one good.
  releases=$(box_release_debs "$deb") || { echo "box: FAIL: could not build the releases after this one" >&2; exit 1; }
  box_say "releases after this one: $(tr '\n' ' ' <<< "$releases")"
  # The rest runs in a network and mount namespace of its own: "central". Nothing it mounts
  # or configures reaches the host, and its only link leads into the box.
  BOX_INSIDE=1 BOX_DEB=$(readlink -f "$deb") BOX_PREV_DEB=$previous BOX_LOWER=$lower \
    BOX_RELEASES=$(tr '\n' ' ' <<< "$releases") \
    TOOLS_DIR=$TOOLS_DIR BOX_T0=$start exec unshare --net --mount --propagation private --fork -- bash "$0"
fi

# ---------------------------------------------------------------- inside "central" from here
# shellcheck source=lib/box.sh
source "$here/lib/box.sh"
# shellcheck source=lib/central.sh
source "$here/lib/central.sh"
DEVSERVER=$TOOLS_DIR/devserver/vellamor-devserver
# The UDP-over-TCP relay, on both ends of the tunnel.
RELAY=$TOOLS_DIR/udp2tcp/vellamor-udp2tcp
UNIT=vellamor-agent.service
TEST_CA=/usr/local/share/vellamor-box/ca.pem
CONFIG=/etc/vellamor/agent.ini
SERVER=$CENTRAL_NAME:$CENTRAL_API_PORT
# Nothing listens there: connections are refused at once. The agent takes an underscore in a
# host name, and so must the package's questions.
WRONG_NAME=refused_port.central.test
WRONG_SERVER=$WRONG_NAME:9
# Where the node is moved to: another port of the same management server, which knows it.
MOVED_PORT=8444
MOVED_SERVER=$CENTRAL_NAME:$MOVED_PORT
# The device's side of the tunnel as the server's data for the node wires it (README step 3):
# WireGuard's endpoint is the relay's UDP end, which connects to stunnel's accept.
DEVICE_RELAY_UDP=127.0.0.1:51820
DEVICE_STUNNEL_ACCEPT=127.0.0.1:51821
# The shortest wait between two watchdog pings is a cycle with a full tunnel repair (about
# 27 s); the drop-in keeps the SIGSTOP step short with room above that.
BOX_WATCHDOG=45
# The time an upgraded agent has to prove itself (the package's is 10 minutes): a start and a
# first report take about 15 s here.
BOX_PROOF_SECONDS=60

RUN=$(mktemp -d /tmp/vellamor-box.XXXXXX)
step_no=0
skipped=()

cleanup() {
  box_stop
  central_stop
  if [ "${BOX_KEEP:-}" = 1 ]; then echo "box: run folder kept: $RUN"; else rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "box: FAIL in step $step_no: $*" >&2
  if [ -n "${BOX_PID:-}" ]; then
    echo "---- journal of $UNIT (last 60 lines)" >&2
    box_exec journalctl -u "$UNIT" -n 60 --no-pager -o short-precise >&2 2>&1
    echo "---- systemctl status" >&2
    box_exec systemctl status --no-pager -n 0 "$UNIT" stunnel4 udp2tcp wg-quick@meridane >&2 2>&1
    echo "---- journal of udp2tcp (last 10 lines)" >&2
    box_exec journalctl -u udp2tcp -n 10 --no-pager -o short-precise >&2 2>&1
  fi
  for f in "$C"/devserver.log "$C"/stunnel.log "$C"/relay.log "$RUN"/*.log; do
    [ -s "$f" ] || continue
    echo "---- tail of $f" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

step() { step_no=$1; shift; printf '\n== %s. %s (%s s)\n' "$step_no" "$*" "$(($(date +%s) - BOX_T0))"; }
ok() { echo "ok: $*"; }
expect() {  # description, command...
  local what=$1; shift
  "$@" || fail "$what"
  ok "$what"
}
poll() { central_poll "$@"; }

# The agent's own lines in the journal, as written to its standard output.
agent_log() { box_exec journalctl -u "$UNIT" _COMM=vellamor-agent -o cat --no-pager 2>/dev/null; }
log_count() { agent_log | grep -cF -- "$1"; }
log_has() { [ "$(log_count "$1")" -ge "${2:-1}" ]; }
wait_log() {  # fixed text, timeout seconds, [count]
  poll "$2" log_has "$1" "${3:-1}" || fail "no '$1' in the journal within $2 s"
}
unit_prop() { box_exec systemctl show -P "$2" "$1"; }
in_box() { box_exec "$@"; }
status_text() { unit_prop "$UNIT" StatusText; }
# The agent tells systemd after every cycle that it is alive: a new watchdog time stamp is
# a cycle done, and the agent in its pause.
watchdog_at() { unit_prop "$UNIT" WatchdogTimestampMonotonic; }
watchdog_after() { local t; t=$(watchdog_at); [ -n "$t" ] && [ "$t" != 0 ] && [ "$t" != "$1" ]; }
wait_cycles() {  # count: waits until the agent has finished that many more cycles
  local i t
  for ((i = 0; i < $1; i++)); do
    t=$(watchdog_at)
    poll 40 watchdog_after "$t" || fail "the agent finished no cycle within 40 s"
  done
}
json() {  # python expression on the JSON document "d" read from standard input
  python3 -c 'import json, sys; d = json.load(sys.stdin); print('"$1"')'
}
# The lines of the unit's current run only.
inv_log() { box_exec journalctl _SYSTEMD_INVOCATION_ID="$(unit_prop "$UNIT" InvocationID)" \
              _COMM=vellamor-agent -o cat --no-pager 2>/dev/null; }
inv_count() { inv_log | grep -cF -- "$1"; }
inv_has() { [ "$(inv_count "$1")" -ge "${2:-1}" ]; }
wait_inv() {  # fixed text, timeout seconds, [count]
  poll "$2" inv_has "$1" "${3:-1}" || fail "no '$1' in this run's journal within $2 s"
}
agent_errors() { agent_log | grep -c ' level=ERROR '; }
# A hangup is taken at once, the file read once the running cycle is done: only then may it
# change again. The re-read's choice of server comes after its line.
reread_done() { inv_log | awk '/msg="Re-read configs"/ { r = NR } /msg="Server in use"/ { s = NR } END { exit !(r && s > r) }'; }
# A status report the server accepted in this run, at any log level.
reported() { inv_log | grep -qE 'level=INFO msg="Request result" method=POST .* status=ok '; }
names() { grep -qF "$2" <<< "$1" && grep -qF "$3" <<< "$1"; }  # text, both of these
config_value() {  # key: its value in agent.ini's [api] section
  in_box cat "$CONFIG" | awk -v k="$1" '/^\[/ { s = $0 } s == "[api]" && $1 == k && $2 == "=" { $1 = $2 = ""; sub(/^ +/, ""); v = $0 } END { print v }'
}

# ------------------------------------------------------------------------- the device image
# What a device image holds beside the package: its own units for the relay (the tools' relay,
# wired as the README draws it) and the player (a stand-in), enabled later with the README's
# commands, WireGuard in userspace, the central server's names and the fleet's CA, and
# stand-ins for the framebuffer programs.
image_setup() {
  local r=$BOX_ROOT
  echo vellamor-box > "$r/etc/hostname"
  echo "$CENTRAL_ADDR $CENTRAL_NAME $WRONG_NAME" >> "$r/etc/hosts"
  install -D -m 0644 "$C/ca/ca.pem" "$r$TEST_CA"

  mkdir -p "$r/etc/systemd/system/wg-quick@.service.d"
  cat > "$r/etc/systemd/system/wg-quick@.service.d/userspace.conf" <<'UNIT'
# No WireGuard in this kernel: Debian's userspace implementation.
[Service]
Environment=WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go
UNIT
  install -m 0755 "$RELAY" "$r/usr/local/bin/vellamor-udp2tcp"
  cat > "$r/etc/systemd/system/udp2tcp.service" <<UNIT
[Unit]
Description=UDP-to-TCP relay: WireGuard's endpoint to stunnel's accept

[Service]
ExecStart=/usr/local/bin/vellamor-udp2tcp udp-to-tcp $DEVICE_RELAY_UDP $DEVICE_STUNNEL_ACCEPT

[Install]
WantedBy=multi-user.target
UNIT
  local name
  for name in udp2tcp-spare vistrel; do
    cat > "$r/etc/systemd/system/$name.service" <<UNIT
[Unit]
Description=$name stand-in for the box

[Service]
ExecStart=/bin/sleep infinity

[Install]
WantedBy=multi-user.target
UNIT
  done

  # The fleet's CA is named only in agent.ini ([api] ca): no environment for it here.
  mkdir -p "$r/etc/systemd/system/$UNIT.d"
  cat > "$r/etc/systemd/system/$UNIT.d/box.conf" <<UNIT
[Service]
# Shorter than the package's value so that the SIGSTOP step stays short.
WatchdogSec=$BOX_WATCHDOG
UNIT
  # The upgrade guard's proof time, shortened as the README shows, so that the rollback of a
  # release that never reports comes within a minute.
  mkdir -p "$r/etc/systemd/system/vellamor-agent-guard.service.d"
  cat > "$r/etc/systemd/system/vellamor-agent-guard.service.d/box.conf" <<UNIT
[Service]
Environment=PROOF_SECONDS=$BOX_PROOF_SECONDS
UNIT

  # No framebuffer in the box. fbset takes a moment, as a real start-up may: the unit must
  # stay "activating" until the agent says it is ready. With the hold file both hang, deaf to
  # TERM (their sleep too), as a program stuck in a driver would.
  local hold='if [ -e /run/box-screen-hold ]; then trap "" TERM; sleep 300; fi'
  cat > "$r/usr/local/bin/fbset" <<SH
#!/bin/sh
$hold
sleep 3
printf '\nmode "1280x720"\n    geometry 1280 720 1280 720 32\n    timings 0 0 0 0 0 0 0\nendmode\n\n'
SH
  cat > "$r/usr/local/bin/fbi" <<SH
#!/bin/sh
$hold
logger -t fbi-stand-in -- "\$*"
SH
  chmod 755 "$r/usr/local/bin/fbset" "$r/usr/local/bin/fbi"
  mkdir -p "$r/var/cache/vellamor-box"
  cp "$BOX_DEB" "$r/var/cache/vellamor-box/"
  BOX_DEB_IN=/var/cache/vellamor-box/$(basename "$BOX_DEB")
}

# --------------------------------------------------------------------------------- start-up
step 0 "boot the box and central"
central_setup "$RUN/central"
box_mount "$RUN" "$BOX_LOWER" || fail "mounting the root"
image_setup
box_boot || fail "booting the box"
ok "systemd $(in_box systemctl --version | awk 'NR==1{print $2}') is PID 1 of the box, state $(in_box systemctl is-system-running)"
central_link_box "$BOX_PID" || fail "veth between central and the box"
central_start_devserver || fail "development server"
central_start_wireguard || fail "central WireGuard"
expect "central answers on the veth" box_net ping -c1 -W2 -q "$CENTRAL_ADDR"

# ---------------------------------------------------------------------------------- step 1
step 1 "install with no answers: the unit is active only after READY, and waits quietly"
# README 2, an image with nothing preseeded: debconf is noninteractive and leaves the address
# empty.
box_exec apt-get install -y --no-install-recommends "$BOX_DEB_IN" > "$RUN/apt.log" 2>&1 &
apt_pid=$!
# Every state the unit passes through while apt installs and starts it.
states=
while kill -0 "$apt_pid" 2>/dev/null; do
  s=$(unit_prop "$UNIT" ActiveState 2>/dev/null)
  [ -n "$s" ] && [ "${states##* }" != "$s" ] && states="$states $s"
  sleep 0.2
done
wait "$apt_pid" || fail "apt-get install (see $RUN/apt.log)"
s=$(unit_prop "$UNIT" ActiveState)
[ "${states##* }" != "$s" ] && states="$states $s"
ok "apt-get install ./$(basename "$BOX_DEB_IN") resolved from the root's archive lists; unit states seen:$states"
ok "the first status: $(status_text)"
expect "the package started its unit and it is active" test "$s" = active
expect "the unit is Type=notify" test "$(unit_prop "$UNIT" Type)" = notify
expect "it was 'activating' before 'active'" grep -q 'activating active' <<< "$states"
# Start-up preparation waits 3 s on the framebuffer stand-in before the agent says READY=1;
# with any readiness other than the agent's own the unit would be active at once.
main_start=$(unit_prop "$UNIT" ExecMainStartTimestampMonotonic)
active_at=$(unit_prop "$UNIT" ActiveEnterTimestampMonotonic)
ready_ms=$(((active_at - main_start) / 1000))
expect "active only after start-up preparation: ${ready_ms} ms after the process started" \
  test "$ready_ms" -ge 2500
# The UUID image is shown at the end of start-up preparation (the fbi stand-in writes a line).
# The stand-in's logger may be gone before journald can put its line under the unit, so the
# line is found by its tag and the two monotonic times compared.
first_mono() { grep -m1 -oE '^\[ *[0-9]+\.[0-9]+\]' | tr -d '[] '; }
shown_before_started() {
  local shown="" started="" i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    shown=$(box_exec journalctl -t fbi-stand-in -o short-monotonic --no-pager | first_mono)
    started=$(box_exec journalctl -u "$UNIT" -o short-monotonic --no-pager | grep ' Started ' | first_mono)
    [ -n "$shown" ] && [ -n "$started" ] && break
    sleep 1
  done
  [ -n "$shown" ] && [ -n "$started" ] && awk -v a="$shown" -v b="$started" 'BEGIN { exit !(a < b) }'
}
expect "the journal shows the UUID image shown before systemd's 'Started'" shown_before_started
image_size() { box_exec identify -format '%wx%h' /var/lib/vellamor/uuid.png; }
expect "convert made the UUID image at the screen's size under the sandbox" test "$(image_size)" = 1280x720
expect "agent.ini was made from the example with an empty [api] api" \
  test "$(in_box grep -c '^api =$' "$CONFIG")" = 1 -a -z "$(config_value api)"
expect "agent.ini is the operator's file, not a conffile" \
  test -z "$(in_box dpkg-query -W -f='${Conffiles}' vellamor-agent | grep -F "$CONFIG")"
# Two whole cycles with no server address. A first start logs that it found no UUID to load,
# once, before it makes one; nothing after that.
errors_at_start=$(agent_errors)
wait_cycles 2
expect "two cycles later the unit is still active, not failed" \
  test "$(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" Result)" = active/success
expect "no request reached the management server" test "$(central_requests)" = 0
expect "no ERROR line since the start ($errors_at_start of the first start's identity)" \
  test "$(agent_errors)" = "$errors_at_start" -a "$errors_at_start" -le 1
expect "one INFO line says that there is no server address, where to set it" test \
  "$(agent_log | grep -c "^time=[^ ]* level=INFO msg=\"No server address\" file=$CONFIG key=\"\[api\] api\"\$")" = 1
expect "journalctl -p err -u $UNIT holds just that" \
  test "$(box_exec journalctl -p err -u "$UNIT" -o cat --no-pager)" = "$(agent_log | grep ' level=ERROR ')"
status_text=$(in_box systemctl status --no-pager -n 0 "$UNIT")
echo "$status_text" | sed 's/^/    /'
expect "the status says which file and key to set" \
  grep -qE "Status: \".*$CONFIG.*api|Status: \".*api.*$CONFIG" <<< "$status_text"

# ---------------------------------------------------------------------------------- step 2
step 2 "the device image's tunnel units, enabled one by one"
for u in stunnel4 wg-quick@meridane udp2tcp vistrel; do
  # README 3: one command per unit, so that a unit the image lacks fails alone.
  in_box systemctl enable "$u" > "$RUN/enable.log" 2>&1 || { cat "$RUN/enable.log"; fail "systemctl enable $u"; }
  expect "systemctl enable $u: $(in_box systemctl is-enabled "$u" 2>/dev/null)" in_box systemctl is-enabled -q "$u"
done
# The relay the reload step renames the tunnel's relay to: the box's own.
in_box systemctl enable -q udp2tcp-spare || fail "systemctl enable udp2tcp-spare"

# ---------------------------------------------------------------------------------- step 3
step 3 "before registration the operator points the node at its server: agent.ini wins"
data=$BOX_ROOT/var/lib/vellamor
in_box cat "$CONFIG" > "$RUN/agent.ini.before"
inv=$(unit_prop "$UNIT" InvocationID)
# README 2: dpkg-reconfigure, answered as an operator would at the terminal (debconf's plain
# text frontend reads the answers): a bad address first (asked again), then a wrong port; a
# CA path that does not exist (asked again), then the fleet's CA.
printf '%s\n' 'not a host!' "$WRONG_SERVER" /nowhere/ca.pem "$TEST_CA" |
  box_exec env DEBIAN_FRONTEND=teletype dpkg-reconfigure vellamor-agent > "$RUN/reconfigure.log" 2>&1 ||
  fail "dpkg-reconfigure (see $RUN/reconfigure.log)"
sed 's/^/    /' "$RUN/reconfigure.log" | grep -v '^ *$' | head -n 40
expect "dpkg-reconfigure refused the bad address and asked again" \
  grep -q 'Invalid management server address' "$RUN/reconfigure.log"
expect "dpkg-reconfigure refused the missing CA file and asked again" \
  grep -q 'Invalid CA bundle path' "$RUN/reconfigure.log"
in_box cat "$CONFIG" > "$RUN/agent.ini.after"
changed=$(diff "$RUN/agent.ini.before" "$RUN/agent.ini.after" | grep '^[<>]')
printf '%s\n' "$changed" | sed 's/^/    /'
expect "agent.ini: only [api] api set in place and [api] ca added under its example" test \
  "$changed" = "$(printf '< api =\n> api = %s\n> ca = %s' "$WRONG_SERVER" "$TEST_CA")"
expect "the answer with an underscore in the host name was taken" test "$(config_value api)" = "$WRONG_SERVER"
# README 2: dpkg-reconfigure from automation, or over ssh without a terminal: no answer can be
# read (debconf falls back to its plain text frontend, whose input is at its end).
box_exec env -u DEBIAN_FRONTEND dpkg-reconfigure vellamor-agent < /dev/null > "$RUN/reconfigure-eof.log" 2>&1 ||
  fail "dpkg-reconfigure </dev/null (see $RUN/reconfigure-eof.log)"
grep -E 'frontend|no answer' "$RUN/reconfigure-eof.log" | sed 's/^/    /'
expect "dpkg-reconfigure </dev/null kept api and ca in agent.ini" \
  cmp -s "$RUN/agent.ini.after" <(in_box cat "$CONFIG")
expect "the reconfigured package restarted the agent" test "$(unit_prop "$UNIT" InvocationID)" != "$inv"
# Refused at once, once a cycle, never faster (the pause has a jitter of about 10 %).
poll 40 inv_has 'msg="HTTP request failed"' 2 || fail "the agent does not retry its registration"
first_two=$(inv_log | grep 'msg="HTTP request failed"' | head -n 2 | sed -E 's/^time=([^ ]+) .*/\1/')
gap_ms=$(( ($(date -d "$(tail -n 1 <<< "$first_two")" +%s%3N) - $(date -d "$(head -n 1 <<< "$first_two")" +%s%3N)) ))
expect "wrong address: registration retried after ${gap_ms} ms, once a cycle" \
  test "$gap_ms" -ge 8500 -a "$gap_ms" -le 15000
expect "it tried the address from agent.ini" inv_has "URL=https://$WRONG_SERVER/node/"
expect "nothing reached the management server" test "$(central_requests)" = 0

# The fix, then a restart. The server's front answers HTML for a while: the registration
# reaches the server, and the node stays unregistered. Debug log from here on (read at start).
central_admin POST /admin/mode '{"PUT": {"answer": "html"}}' > /dev/null || fail "server mode"
# README 2 and 6: the address edited in agent.ini.
in_box sed -i "s/^api =.*/api = $SERVER/" "$CONFIG" || fail "editing agent.ini"
in_box sed -i -e 's/^media = .*/media = media.central.test/' -e 's/^loglevel = .*/loglevel = debug/' \
  "$CONFIG" || fail "editing agent.ini"
in_box systemctl restart "$UNIT" || fail "systemctl restart"
put_reached() { [ "$(central_requests PUT)" -ge 1 ]; }
poll 30 put_reached || fail "no registration reached the server after the restart"
ok "fixed in agent.ini, restarted: the registration reached the server"
wait_inv 'msg="Malformed response"' 20
expect "the HTML answer is an ERROR and the node stays unregistered" \
  test "$(central_admin GET /admin/nodes)" = '{}'
expect "the registration was verified with [api] ca alone: the unit has no environment" \
  test -z "$(unit_prop "$UNIT" Environment)"
no_system_trust() {
  ! box_exec openssl s_client -connect "$SERVER" -servername "$CENTRAL_NAME" -verify_return_error \
    < /dev/null > "$RUN/s_client.log" 2>&1
}
expect "the system's trust store does not know the test CA" no_system_trust

# Away and back again with reloads: a wrong address, then the right one, and the server
# answering normally.
central_admin POST /admin/mode '{}' > /dev/null || fail "server mode"
in_box sed -i "s/^api =.*/api = $WRONG_SERVER/" "$CONFIG"
n_refused=$(inv_count "URL=https://$WRONG_SERVER/node/")
# README 2 and 6.
in_box systemctl reload "$UNIT" || fail "systemctl reload"
wait_inv "URL=https://$WRONG_SERVER/node/" 30 $((n_refused + 1))
ok "reloaded with a wrong address: the next registration went there"
in_box sed -i "s/^api =.*/api = $SERVER/" "$CONFIG"
in_use="level=INFO msg=\"Server in use\" server=$SERVER from=configuration"
n_in_use=$(inv_count "$in_use")
in_box systemctl reload "$UNIT" || fail "systemctl reload"
uuid=$(tr -d '[:space:]' < "$data/uuid")
node_waits() {  # uuid: the server knows the node and it waits for approval
  [ "$(central_admin GET /admin/nodes | json "d['$1']['record']['status']" 2>/dev/null)" = 2 ]
}
poll 30 node_waits "$uuid" || fail "the node did not register after the reload"
ok "fixed in agent.ini, reloaded: node $uuid registered and waits for approval"
expect "the reload's INFO line names the server and that it came from agent.ini" \
  inv_has "$in_use" $((n_in_use + 1))
errors=$(agent_log | grep ' level=ERROR ')
by_priority=$(box_exec journalctl -p err -u "$UNIT" -o cat --no-pager)
expect "journalctl -p err -u $UNIT: exactly the agent's $(wc -l <<< "$errors") ERROR lines" \
  test -n "$errors" -a "$by_priority" = "$errors"
sed 's/^/    /' <<< "$by_priority" | cut -c1-150

# ---------------------------------------------------------------------------------- step 4
step 4 "the operator approves the node: WAITING to ACTIVATED"
expect "the status names the node and its server while it waits" names "$(status_text)" "$uuid" "$SERVER"
status_text | sed 's/^/    StatusText=/'
record=$(central_admin GET /admin/nodes | json "json.dumps(d['$uuid']['record'])")
agent_pub=$(json "d['wg']['local']['publickey']" <<< "$record")
agent_addr=$(json "d['wg']['local']['address']" <<< "$record")
[ "$agent_pub" = "$(tr -d '[:space:]' < "$BOX_ROOT/etc/wireguard/publickey")" ] ||
  fail "the server's record lacks the node's WireGuard key"
# Central's side: the tunnel data for the node, its WireGuard peer and its stunnel key.
# The node's data wires the tunnel as README step 3 draws it: WireGuard's endpoint is the
# device relay's UDP end, stunnel's accept the relay's TCP end, stunnel's connect central's
# stunnel server.
central_setup_node() {  # uuid, public key, tunnel address
  central_admin POST "/admin/node/$1" "{\"wg\":{\"server\":{\"endpoint\":\"$DEVICE_RELAY_UDP\",
    \"publickey\":\"$CENTRAL_WG_PUB\"}},\"stunnel\":{\"accept\":\"$DEVICE_STUNNEL_ACCEPT\",
    \"connect\":\"$CENTRAL_ADDR:$CENTRAL_STUNNEL_PORT\"}}" > /dev/null || fail "operator edit"
  central_wg_add_peer "$2" "$3"
  token_digest=$(json "[n['token_sha256'] for n in d['nodes'] if n['uuid'] == '$1'][0]" < "$C/nodes.json" 2>/dev/null ||
    json "[n['token_sha256'] for n in d if n['uuid'] == '$1'][0]" < "$C/nodes.json")
}
central_setup_node "$uuid" "$agent_pub" "$agent_addr"
central_start_stunnel "$uuid" "$token_digest" || fail "central stunnel"
central_admin POST "/admin/approve/$uuid" '' > /dev/null || fail "approval"
ok "operator handed over the tunnel data and approved the node"
wait_inv 'msg="Node activated"' 120
ok "node ACTIVATED"

log=$(inv_log)
in_order() {  # fixed texts that must appear in this order
  local prev=0 n t
  for t in "$@"; do
    n=$(grep -nF -- "$t" <<< "$log" | head -n 1 | cut -d: -f1)
    [ -n "$n" ] && [ "$n" -gt "$prev" ] || { echo "out of order or missing: $t" >&2; return 1; }
    prev=$n
  done
}
# The same, on the records since the latest repair started.
in_order_now() {
  log=$(inv_log | awk '/msg="WG ping failed, repair started"/ { buf = "" } { buf = buf $0 "\n" } END { printf "%s", buf }')
  in_order "$@"
}
expect "the journal holds the node's way from its start to ACTIVATED in order" in_order \
  'level=DEBUG msg="State loaded" status=' 'level=DEBUG msg="Node wait approving"' \
  'level=DEBUG msg="Node approved"' 'level=DEBUG msg="Node connected"' \
  'level=DEBUG msg="Node configured"' 'level=DEBUG msg="Node activated"'
# The package's version and the source revision the package was built from, after the keys of old.
starting_agent() {  # log, package version
  local line
  line=$(grep -m 1 -F ' level=INFO msg="Starting agent" ' <<< "$1" | sed -E 's/^time=[^ ]+ //')
  [ "${line% revision=*}" = "level=INFO msg=\"Starting agent\" version=2.0.2 type=screen loglevel=debug package=$2" ] &&
    grep -qE ' revision=([0-9a-f]{12}(-dirty)?(\+box[0-9])?|unknown)$' <<< "$line"
}
expect "journal line as the agent writes it: Starting agent, with package=$(dpkg-deb -f "$BOX_DEB" Version)" \
  starting_agent "$log" "$(dpkg-deb -f "$BOX_DEB" Version)"
expect "journal line as the agent writes it: registration's Request result" \
  grep -qE "^time=[^ ]+ level=INFO msg=\"Request result\" method=PUT URL=https://$SERVER/node/$uuid status=ok message=.* api=$SERVER\$" <<< "$log"
log_line='^time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) level=(DEBUG|INFO|WARN|ERROR) msg=("([^"\\]|\\.)*"|[^ "]+)( [^ =]+=("([^"\\]|\\.)*"|[^ "]*))*$'
bad=$(grep -vE "$log_line" <<< "$log" |  head -n 3)
expect "every journal line of the run is one whole log record, no priority prefix left ($(wc -l <<< "$log") lines)" test -z "$bad"
secrets_absent() {
  local all s
  all=$(box_exec journalctl --no-pager -o cat)
  for s in "$(tr -d '[:space:]' < "$data/token")" "$(tr -d '[:space:]' < "$BOX_ROOT/etc/wireguard/privatekey")" "$token_digest"; do
    [ -n "$s" ] && grep -qF -- "$s" <<< "$all" && { echo "a secret is in the journal" >&2; return 1; }
  done
  return 0
}
expect "no token, private key or pre-shared key anywhere in the journal" secrets_absent
# README 5.
status_text=$(in_box systemctl status --no-pager -n 0 "$UNIT")
expect "systemctl status shows ACTIVATED" grep -qE 'Status: ".*ACTIVATED' <<< "$status_text"
echo "$status_text" | grep -E 'Active:|Status:' | sed 's/^ */    /'
# README 5.
in_box journalctl -u "$UNIT" --no-pager -n 2 | sed 's/^/    /' | cut -c1-150
# README 5.
shown=$(in_box systemctl show -p StatusText "$UNIT")
expect "systemctl show -p StatusText names the node and its server: $shown" names "$shown" "$uuid" "$SERVER"

# ---------------------------------------------------------------------------------- step 5
step 5 "the tunnel as README 3 wires it: WireGuard through the relay and stunnel's PSK to central"
expect "the agent's ping got its answer from the gateway" \
  grep -qE '^time=[^ ]+ level=DEBUG msg="Pong packet received" host='"${CENTRAL_GATEWAY//./\\.}"'$' <<< "$(inv_log)"
wait_inv 'msg="Tunnel OK"' 15
expect "the agent logged Tunnel OK" grep -qE '^time=[^ ]+ level=DEBUG msg="Tunnel OK"$' <<< "$(inv_log)"
expect "the gateway is reached through the box's WireGuard interface" \
  grep -q ' dev meridane ' <<< "$(box_net ip route get "$CENTRAL_GATEWAY")"
conf_has() { grep -qxF "$2" "$BOX_ROOT$1"; }
expect "meridane.conf: the endpoint is the relay's UDP end" conf_has /etc/wireguard/meridane.conf "Endpoint = $DEVICE_RELAY_UDP"
expect "meridane.conf: AllowedIPs cover the gateway" conf_has /etc/wireguard/meridane.conf "AllowedIPs = 10.100.0.0/24"
expect "stunnel.conf: accept is the relay's TCP end, connect central's stunnel" \
  conf_has /etc/stunnel/stunnel.conf "accept = $DEVICE_STUNNEL_ACCEPT" -a \
  conf_has /etc/stunnel/stunnel.conf "connect = $CENTRAL_ADDR:$CENTRAL_STUNNEL_PORT"
expect "psk.txt is one line, UUID:SHA-256 of the token" test "$(cat "$BOX_ROOT/etc/stunnel/psk.txt")" = \
  "$uuid:$(printf '%s' "$(tr -d '[:space:]' < "$data/token")" | sha256sum | cut -d' ' -f1)"
in_box wg show meridane | sed 's/^/    box: /'
tunnel_handshake() {  # public key: central's WireGuard had a handshake with it and got data
  local handshake rx
  handshake=$(wg show "$CENTRAL_WG_DEV" latest-handshakes | awk -v k="$1" '$1 == k {print $2}')
  rx=$(wg show "$CENTRAL_WG_DEV" transfer | awk -v k="$1" '$1 == k {print $2}')
  [ "${handshake:-0}" -gt 0 ] && [ "${rx:-0}" -gt 0 ]
}
expect "central's WireGuard completed a handshake with the node's key and received data" \
  tunnel_handshake "$agent_pub"
# Central's WireGuard is closed on the veth: the node's datagrams come from the central relay.
peer_endpoint() { wg show "$CENTRAL_WG_DEV" endpoints | awk -v k="$1" '$1 == k {print $2}'; }
expect "central's WireGuard sees the node at the central relay's socket: $(peer_endpoint "$agent_pub")" \
  grep -q '^127\.0\.0\.1:' <<< "$(peer_endpoint "$agent_pub")"
stunnel_runs() { in_box systemctl status --no-pager -n 0 -l stunnel4 | grep -q ' /usr/bin/stunnel4 /etc/stunnel/stunnel.conf$'; }
expect "box stunnel4 runs with the agent's stunnel.conf" stunnel_runs
expect "psk.txt belongs to stunnel4, mode 600" test "$(in_box stat -c '%U:%G %a' /etc/stunnel/psk.txt)" = "stunnel4:stunnel4 600"
expect "central's stunnel accepted the node's PSK identity" grep -q "$uuid" "$C/stunnel.log"
expect "the device relay connected to stunnel's accept" \
  grep -q "connected to $DEVICE_STUNNEL_ACCEPT" <<< "$(box_exec journalctl -u udp2tcp -o cat --no-pager)"
expect "central's relay took stunnel's connection" grep -q 'connection from 127.0.0.1' "$C/relay.log"
# README 3: an operator's ping from the node's tunnel address.
node_addr=$(json "d['wg']['local']['address'].split('/')[0]" <<< "$record")
gateway_answers() { box_net ping -c1 -W2 -q -I "$node_addr" "$CENTRAL_GATEWAY" > /dev/null 2>&1; }
expect "ping -I $node_addr $CENTRAL_GATEWAY: answered through the tunnel" gateway_answers
expect "the player's configuration was written and its service restarted through systemd" \
  grep -q 'msg="vistrel: Service restarted"' <<< "$(inv_log)"

# ---------------------------------------------------------------------------------- step 6
step 6 "each hop of the tunnel stopped in turn: the agent's repair brings the ping back"
tunnel_units=(stunnel4.service udp2tcp.service wg-quick@meridane.service)
# Stops UNIT as a failure would, waits for the agent's repair to start and finish and for the
# next check to pass; the gateway then answers again.
hop_down() {  # unit
  local n_started n_finished n_ok
  n_started=$(inv_count 'msg="WG ping failed, repair started"')
  n_finished=$(inv_count 'msg="Tunnel repair finished"')
  n_ok=$(inv_count 'msg="Tunnel OK"')
  in_box systemctl stop "$1" || fail "systemctl stop $1"
  ok "$1 stopped"
  wait_inv 'msg="WG ping failed, repair started"' 40 $((n_started + 1))
  wait_inv 'msg="Tunnel repair finished"' 40 $((n_finished + 1))
  wait_inv 'msg="Tunnel OK"' 40 $((n_ok + 1))
  expect "$1 is active again" test "$(unit_prop "$1" ActiveState)" = active
  poll 10 gateway_answers || fail "the gateway does not answer after the repair"
  ok "the ping failed, the repair ran, the gateway answers again"
}
declare -A inv_before
for u in "${tunnel_units[@]}"; do inv_before[$u]=$(unit_prop "$u" InvocationID); done
# The relay first: the repair restarts all three through systemd, in order, 5 s apart.
hop_down udp2tcp.service
prev_t=
for u in "${tunnel_units[@]}"; do
  now=$(unit_prop "$u" InvocationID)
  [ -n "$now" ] && [ "$now" != "${inv_before[$u]}" ] || fail "$u was not restarted (InvocationID $now)"
  # When its start began: soon after the agent's call (the relay was down already).
  t=$(unit_prop "$u" InactiveExitTimestampMonotonic)
  if [ -n "$prev_t" ]; then
    gap_ms=$(((t - prev_t) / 1000))
    [ "$gap_ms" -ge 4500 ] && [ "$gap_ms" -le 8000 ] || fail "$u started ${gap_ms} ms after the one before"
    ok "$u restarted ${gap_ms} ms after the one before (new InvocationID $now)"
  else
    ok "$u restarted first (new InvocationID $now)"
  fi
  prev_t=$t
done
expect "the restarts are in the journal in the same order" in_order_now \
  'msg="Service restarted" name=stunnel4.service' 'msg="Service restarted" name=udp2tcp.service' \
  'msg="Service restarted" name=wg-quick@meridane.service'
hop_down stunnel4.service
hop_down wg-quick@meridane.service
expect "central's WireGuard still sees the node only through the relay" \
  grep -q '^127\.0\.0\.1:' <<< "$(peer_endpoint "$agent_pub")"

# --------------------------------------------------------------------------------- step 6b
step 6b "the far end changes: central rotates its WireGuard key, then moves its stunnel port"
# Central changes its end of the tunnel and the server hands the node the new data, record
# first, as an operator rolls it out. The node learns of it from the server; its repair must
# start the services with the new files. Measured: the time from the change until the
# operator's ping answers again, and the repairs the agent made meanwhile.
gateway_answers_1s() { box_net ping -c1 -W1 -q -I "$node_addr" "$CENTRAL_GATEWAY" > /dev/null 2>&1; }
far_end_results=()
far_end_change() {  # what, the node's new data (JSON), central's change (command...)
  local what=$1 data=$2 n_rep n_back t0 back_ms repairs
  shift 2
  # Right after a check passed: the next cycle is the first to meet the change.
  wait_cycles 1
  n_rep=$(inv_count 'msg="WG ping failed, repair started"')
  n_back=$(inv_count 'msg="Tunnel back"')
  t0=$(date +%s%N)
  central_admin POST "/admin/node/$uuid" "$data" > /dev/null || fail "operator edit: $what"
  "$@" || fail "central: $what"
  wait_inv 'msg="WG ping failed, repair started"' 40 $((n_rep + 1))
  poll 240 gateway_answers_1s || fail "$what: the gateway does not answer within 240 s"
  back_ms=$((($(date +%s%N) - t0) / 1000000))
  # The agent's own check passes again: its repairs are over.
  wait_inv 'msg="Wireguard GW reachable"' 60 "$(($(inv_count 'msg="Wireguard GW reachable"') + 1))"
  repairs=$(($(inv_count 'msg="WG ping failed, repair started"') - n_rep))
  echo "    $what: ping back $((back_ms / 1000)).$(((back_ms % 1000) / 100)) s after the change, $repairs repair(s)"
  far_end_results+=("$what:$back_ms:$repairs:$(($(inv_count 'msg="Tunnel back"') - n_back))")
}
new_key=$(central_wg_rotate_key)
far_end_change "WireGuard key rotated" "{\"wg\":{\"server\":{\"publickey\":\"$new_key\"}}}" \
  central_wg_use_new_key
MOVED_STUNNEL_PORT=4444
far_end_change "stunnel port moved" \
  "{\"stunnel\":{\"connect\":\"$CENTRAL_ADDR:$MOVED_STUNNEL_PORT\"}}" \
  central_move_stunnel "$MOVED_STUNNEL_PORT"
for r in "${far_end_results[@]}"; do
  IFS=: read -r what back_ms repairs told <<< "$r"
  expect "$what: the ping is back within 45 s ($back_ms ms)" test "$back_ms" -lt 45000
  expect "$what: a single repair, with the new files ($repairs)" test "$repairs" = 1
  expect "$what: one INFO line says the tunnel is back" test "$told" = 1
done
expect "the INFO line names how long the tunnel was down and the repairs" \
  grep -qE '^time=[^ ]+ level=INFO msg="Tunnel back" down=[0-9.hms]+ repairs=1$' <<< "$(inv_log)"
expect "meridane.conf names central's new key" conf_has /etc/wireguard/meridane.conf "PublicKey = $new_key"
expect "stunnel.conf connects to central's new port" \
  conf_has /etc/stunnel/stunnel.conf "connect = $CENTRAL_ADDR:$MOVED_STUNNEL_PORT"

# ---------------------------------------------------------------------------------- step 7
step 7 "a registered node moves when its server sends a new address"
central_start_forwarder "$MOVED_PORT" || fail "the second port of the management server"
# The operator's part, on the server: the node's record gets the new address.
central_admin POST "/admin/node/$uuid" "{\"api\":\"$MOVED_SERVER\"}" > /dev/null || fail "operator edit"
# README 6: the agent takes it at its next fetch, at once after a restart.
in_box systemctl restart "$UNIT" || fail "systemctl restart"
moved() { grep -qF "$MOVED_SERVER" <<< "$(status_text)" && [ "$(central_forwarded "$MOVED_PORT")" -ge 1 ]; }
poll 60 moved || fail "the node did not move to $MOVED_SERVER"
# README 6.
shown=$(in_box systemctl show -p StatusText "$UNIT")
expect "the status names the new server: $shown" grep -qF "server $MOVED_SERVER" <<< "$shown"
expect "the state file keeps the new address" \
  test "$(json "d['api']" < "$data/state.json")" = "$MOVED_SERVER"
wait_inv 'msg="Status posting OK"' 30 "$(($(inv_count 'msg="Status posting OK"') + 1))"
ok "reports go to $MOVED_SERVER ($(central_forwarded "$MOVED_PORT") connections there)"
# agent.ini still names the old server: one WARN line names both, at WARN priority.
warn_lines() {
  box_exec journalctl -p warning..warning -u "$UNIT" -o cat --no-pager |
    grep ' level=WARN ' | grep -F "$MOVED_SERVER" | grep -F "$SERVER"
}
warns=$(warn_lines | wc -l)
# README 6.
in_box systemctl reload "$UNIT" || fail "systemctl reload"
more_warns() { [ "$(warn_lines | wc -l)" -gt "$warns" ]; }
poll 10 more_warns || fail "no WARN line (priority warning) names both servers after the reload"
ok "$(warn_lines | tail -n 1 | cut -c1-160)"
# README 6: agent.ini made to agree; the reload warns no more.
in_box sed -i "s/^api =.*/api = $MOVED_SERVER/" "$CONFIG"
n_warn=$(inv_count ' level=WARN ')
n_reread=$(inv_count 'msg="Re-read configs"')
in_box systemctl reload "$UNIT" || fail "systemctl reload"
wait_inv 'msg="Re-read configs"' 10 $((n_reread + 1))
poll 30 reread_done || fail "the re-read did not take the file within 30 s"
wait_cycles 1
expect "with agent.ini agreeing, the reload logged no WARN" test "$(inv_count ' level=WARN ')" = "$n_warn"

# --------------------------------------------------------------------------------- step 7b
step 7b "dpkg-reconfigure at a terminal without whiptail: Enter keeps both answers, none clears the CA"
# README 2, at the device's terminal. A minimal image has neither whiptail nor dialog, nor a
# line editor for Perl: debconf falls back to its Readline frontend, whose prompt shows no
# value to edit.
no_line_editor() {
  ! box_exec dpkg-query -W -f='${Status}\n' whiptail dialog libterm-readline-gnu-perl \
    libterm-readline-perl-perl 2>/dev/null | grep -q 'ok installed'
}
expect "no whiptail, dialog or Perl line editor in the box" no_line_editor
# Runs dpkg-reconfigure on a terminal of its own (script), as an operator at the device: each
# time PROMPT has been shown once more, KEYS are typed. The transcript goes to LOG.
prompted() { [ "$(grep -aoF -- "$2" "$1" | wc -l)" -ge "$3" ]; }  # log, prompt, times
at_terminal() {  # log, then prompt and keys (printf format) pairs
  local log=$1 keys=$RUN/tty-keys pid inbox n i
  shift
  rm -f "$keys"
  mkfifo "$keys"
  box_exec env -u DEBIAN_FRONTEND TERM=xterm sh -c 'echo "pid $$"; exec script -qfc "dpkg-reconfigure vellamor-agent" /dev/null' \
    < "$keys" > "$log" 2>&1 &
  pid=$!
  exec 7> "$keys"
  declare -A seen=()
  while [ $# -ge 2 ]; do
    n=$((${seen[$1]:-0} + 1))
    seen[$1]=$n
    poll 30 prompted "$log" "$1" "$n" || { exec 7>&-; fail "no prompt '$1' (see $log)"; }
    # shellcheck disable=SC2059 # the keys' escapes
    printf "$2" >&7
    shift 2
  done
  # Standard input stays open until the end: its end would be an answer of its own.
  for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    inbox=$(sed -n 's/^pid //p' "$log" | head -n 1)
    [ -n "$inbox" ] && box_exec kill -KILL "$inbox"
    exec 7>&-
    fail "dpkg-reconfigure at the terminal did not end (see $log)"
  fi
  exec 7>&-
  wait "$pid" || fail "dpkg-reconfigure at the terminal failed (see $log)"
}
# A transcript without the terminal's escapes and empty lines; flat: on one line, as the
# frontend's text before it wrapped it.
shown() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$1" | grep -v '^ *$'; }
flat() { shown "$1" | tr -s ' \n' '  '; }
# This run's latest report the server accepted, as the log has it.
last_report() { inv_log | grep -E 'level=INFO msg="Request result" method=POST .* status=ok ' | tail -n 1 | cut -c1-150; }
API_PROMPT="Management server address:"
CA_PROMPT="CA bundle for the management server (optional):"
in_box cat "$CONFIG" > "$RUN/agent.ini.before-tty"
inv=$(unit_prop "$UNIT" InvocationID)
at_terminal "$RUN/tty-enter.log" "$API_PROMPT" '\r' "$CA_PROMPT" '\r'
shown "$RUN/tty-enter.log" | grep -E 'frontend|Current|server address|CA bundle for' | sed 's/^/    /'
expect "debconf asked with its Readline frontend" grep -q 'falling back to frontend: Readline' "$RUN/tty-enter.log"
expect "the questions named the current values" \
  names "$(flat "$RUN/tty-enter.log")" "Current address: $MOVED_SERVER. An empty answer keeps it." \
  "Current bundle: $TEST_CA. An empty answer keeps it."
expect "Enter, Enter: agent.ini byte for byte as it was" cmp -s "$RUN/agent.ini.before-tty" <(in_box cat "$CONFIG")
expect "the reconfigured package restarted the agent" test "$(unit_prop "$UNIT" InvocationID)" != "$inv"
wait_inv 'msg="Status posting OK"' 40
ok "the node reports as before: $(last_report)"
# The plain text frontend too, without a terminal.
inv=$(unit_prop "$UNIT" InvocationID)
printf '\n\n' | box_exec env DEBIAN_FRONTEND=teletype dpkg-reconfigure vellamor-agent > "$RUN/teletype-enter.log" 2>&1 ||
  fail "dpkg-reconfigure with Teletype (see $RUN/teletype-enter.log)"
expect "Teletype, Enter, Enter: agent.ini byte for byte as it was" cmp -s "$RUN/agent.ini.before-tty" <(in_box cat "$CONFIG")
expect "the reconfigured package restarted the agent" test "$(unit_prop "$UNIT" InvocationID)" != "$inv"
wait_inv 'msg="Status posting OK"' 40
ok "the node reports as before"

# "none" clears the CA bundle: back to the system's trust store, which does not know the
# fleet's CA. The agent says so, and reports again once the bundle is given back.
inv=$(unit_prop "$UNIT" InvocationID)
at_terminal "$RUN/tty-none.log" "$API_PROMPT" '\r' "$CA_PROMPT" 'none\r'
changed=$(diff "$RUN/agent.ini.before-tty" <(in_box cat "$CONFIG") | grep '^[<>]')
printf '%s\n' "$changed" | sed 's/^/    /'
expect "Enter, none: only [api] ca emptied, in place" test "$changed" = "$(printf '< ca = %s\n> ca =' "$TEST_CA")"
expect "agent.ini: [api] api kept, [api] ca empty" test "$(config_value api)" = "$MOVED_SERVER" -a -z "$(config_value ca)"
expect "the reconfigured package restarted the agent" test "$(unit_prop "$UNIT" InvocationID)" != "$inv"
wait_inv "cause=\"certificate not trusted by the system's store" 40
ok "the restarted agent verifies the server against the system's trust store: $(inv_log | grep -m1 -o 'cause="certificate not trusted[^"]*"' | cut -c1-120)"
expect "and no report got through" test "$(inv_count 'msg="Status posting OK"')" = 0
at_terminal "$RUN/tty-ca.log" "$API_PROMPT" '\r' "$CA_PROMPT" "$TEST_CA"'\r'
expect "the bundle typed again: agent.ini byte for byte as before" cmp -s "$RUN/agent.ini.before-tty" <(in_box cat "$CONFIG")
expect "the question had named none" grep -qF "Current bundle: none. An empty answer keeps it." <<< "$(flat "$RUN/tty-ca.log")"
wait_inv 'msg="Status posting OK"' 40
ok "the node reports again: $(last_report)"

# ---------------------------------------------------------------------------------- step 8
step 8 "reload, a broken file's reload, a refused data directory, a second agent, watchdog, stop while idle"
# Reload: the relay's service name changes, and the next repair restarts the newly named unit.
main_pid=$(unit_prop "$UNIT" MainPID)
in_box sed -i 's/^udp2tcp = .*/udp2tcp = udp2tcp-spare/' "$CONFIG"
n_reread=$(inv_count 'msg="Re-read configs"')
in_box systemctl reload "$UNIT" || fail "systemctl reload"
wait_inv 'msg="Re-read configs"' 10 $((n_reread + 1))
poll 30 reread_done || fail "the re-read did not take the file within 30 s"
expect "reload: same process, active, hangup taken" \
  test "$(unit_prop "$UNIT" MainPID)" = "$main_pid" -a "$(unit_prop "$UNIT" ActiveState)" = active

# README 2: a reload with a broken file fails, says why and on which line, and the running agent
# is not signalled.
echo 'this line is broken' >> "$BOX_ROOT$CONFIG"
broken_line=$(wc -l < "$BOX_ROOT$CONFIG")
n_reread=$(inv_count 'msg="Re-read configs"')
reload_out=$(in_box systemctl reload "$UNIT" 2>&1)
reload_rc=$?
ok "systemctl reload with a broken file: exit status $reload_rc: $reload_out"
reload_status=$(in_box systemctl status --no-pager -n 8 "$UNIT")
sed 's/^/    /' <<< "$reload_status" | cut -c1-160
expect "the reload failed" test "$reload_rc" != 0
expect "systemctl status shows why, naming line $broken_line" grep -q "line $broken_line" <<< "$reload_status"
wait_cycles 1
expect "the running agent went on untouched: same process, active, no re-read" \
  test "$(unit_prop "$UNIT" MainPID)" = "$main_pid" -a "$(unit_prop "$UNIT" ActiveState)" = active -a \
       "$(inv_count 'msg="Re-read configs"')" = "$n_reread"
sed -i '$d' "$BOX_ROOT$CONFIG"
in_box systemctl reload "$UNIT" || fail "systemctl reload with the file mended"
wait_inv 'msg="Re-read configs"' 10 $((n_reread + 1))
poll 30 reread_done || fail "the re-read did not take the mended file within 30 s"
ok "mended, the reload went through"
spare_before=$(unit_prop udp2tcp-spare.service InvocationID)
relay_before=$(unit_prop udp2tcp.service InvocationID)
n_started=$(inv_count 'msg="WG ping failed, repair started"')
n_finished=$(inv_count 'msg="Tunnel repair finished"')
ip link set "$CENTRAL_WG_DEV" down
wait_inv 'msg="WG ping failed, repair started"' 30 $((n_started + 1))
ip link set "$CENTRAL_WG_DEV" up
wait_inv 'msg="Tunnel repair finished"' 40 $((n_finished + 1))
expect "after the reload the repair restarted udp2tcp-spare, not udp2tcp" \
  test "$(unit_prop udp2tcp-spare.service InvocationID)" != "$spare_before" -a \
       "$(unit_prop udp2tcp.service InvocationID)" = "$relay_before"
expect "the reloads' checks passed beside the agent that holds the node (pid $main_pid)" \
  test "$(cat "$data/agent.lock")" = "$main_pid"

# README Running: a reload never takes what the next start would refuse. A data directory that
# others can write fails the reload at its check, which names it; a hangup sent past the check
# is refused by the agent itself, which keeps its node and shows why until a reload passes.
uuid_before=$(cat "$data/uuid")
in_box install -d -m 0777 /srv/open
in_box sed -i 's|^data =.*|data = /srv/open|' "$CONFIG"
why="Data directory problem: /srv/open is writable by its group and others (mode 0777)"
n_reread=$(inv_count 'msg="Re-read configs"')
reload_out=$(in_box systemctl reload "$UNIT" 2>&1)
reload_rc=$?
reload_status=$(in_box systemctl status --no-pager -n 8 "$UNIT")
expect "the reload naming /srv/open failed (exit status $reload_rc)" test "$reload_rc" != 0
expect "systemctl status shows why: $why" grep -qF "$why" <<< "$reload_status"
expect "the agent was not signalled: same process, no re-read" \
  test "$(unit_prop "$UNIT" MainPID)" = "$main_pid" -a "$(inv_count 'msg="Re-read configs"')" = "$n_reread"
n_refused=$(inv_count 'msg="Reload refused"')
in_box kill -HUP "$main_pid"
wait_inv 'msg="Reload refused"' 20 $((n_refused + 1))
expect "a hangup past the check: refused at ERROR, in journalctl -u $UNIT -p err" \
  grep -qF "msg=\"Reload refused\" path=$CONFIG error=\"$why" <<< "$(box_exec journalctl -u "$UNIT" -p err -o cat --no-pager)"
status_says_refused() { grep -qF "reload refused: $why" <<< "$(status_text)"; }
poll 40 status_says_refused || fail "the status text does not say why the reload was refused: $(status_text)"
ok "StatusText=$(status_text)"
n_posts=$(inv_count 'msg="Status posting OK"')
wait_inv 'msg="Status posting OK"' 40 $((n_posts + 1))
expect "the agent went on as the same node: same process, active, its lock and UUID in /var/lib/vellamor" \
  test "$(unit_prop "$UNIT" MainPID)" = "$main_pid" -a "$(unit_prop "$UNIT" ActiveState)" = active -a \
       "$(cat "$data/agent.lock")" = "$main_pid" -a "$(cat "$data/uuid")" = "$uuid_before"
in_box sed -i 's|^data =.*|data = /var/lib/vellamor|' "$CONFIG"
in_box systemctl reload "$UNIT" || fail "systemctl reload with the data directory mended"
status_clear() { ! grep -qF "reload refused" <<< "$(status_text)"; }
poll 40 status_clear || fail "the status text still names the refusal after a reload passed"
ok "mended, the reload passed and the status text dropped the reason: $(status_text)"
in_box rmdir /srv/open

# Watchdog: a stopped agent is killed and started again, and resumes as the same node.
uuid_before=$(cat "$data/uuid"); token_before=$(cat "$data/token")
state_before=$(json "d['uuid'], d['token'], d['status']" < "$data/state.json")
inv=$(unit_prop "$UNIT" InvocationID)
restarts=$(unit_prop "$UNIT" NRestarts)
stopped_at=$(date +%s)
in_box kill -STOP "$(unit_prop "$UNIT" MainPID)"
ok "agent stopped with SIGSTOP (WatchdogSec=$(unit_prop "$UNIT" WatchdogUSec))"
restarted() { [ "$(unit_prop "$UNIT" InvocationID)" != "$inv" ] && [ "$(unit_prop "$UNIT" ActiveState)" = active ]; }
poll $((BOX_WATCHDOG + 30)) restarted || fail "the watchdog did not restart the agent"
expect "systemd's watchdog killed it and restarted it after $(($(date +%s) - stopped_at)) s" \
  grep -q 'Watchdog timeout' <<< "$(box_exec journalctl -u "$UNIT" -o cat --no-pager)"
expect "restart counter went from $restarts to $(unit_prop "$UNIT" NRestarts)" \
  test "$(unit_prop "$UNIT" NRestarts)" -gt "$restarts"
wait_inv 'msg="Status posting OK"' 30
expect "resumed ACTIVATED with the same UUID and token (the server accepts its report)" \
  test "$(cat "$data/uuid")" = "$uuid_before" -a "$(cat "$data/token")" = "$token_before" -a \
       "$(json "d['uuid'], d['token'], d['status']" < "$data/state.json")" = "$state_before"
expect "the restarted run loaded status ACTIVATED" inv_has 'level=DEBUG msg="State loaded" status=ACTIVATED'
expect "systemctl status shows ACTIVATED after the restart" \
  grep -qE 'Status: ".*ACTIVATED' <<< "$(in_box systemctl status --no-pager -n 0 "$UNIT")"

# README Running: the binary run by hand beside the unit's agent refuses before touching any
# file, and names the one running.
main_pid=$(unit_prop "$UNIT" MainPID)
# The running agent held still meanwhile, so that only the second one could change a file.
in_box kill -STOP "$main_pid"
files_before=$(in_box find /var/lib/vellamor /etc/wireguard /etc/stunnel -type f -printf '%p %s %T@\n' | sort)
second_out=$(box_exec timeout 30 /usr/bin/vellamor-agent "$CONFIG" 2>&1)
second_rc=$?
files_after=$(in_box find /var/lib/vellamor /etc/wireguard /etc/stunnel -type f -printf '%p %s %T@\n' | sort)
in_box kill -CONT "$main_pid"
ok "a second vellamor-agent: exit status $second_rc: $(tail -n 3 <<< "$second_out")"
expect "it exited with status 1" test "$second_rc" = 1
expect "its message names the running agent (pid $main_pid)" grep -qw "$main_pid" <<< "$second_out"
expect "it refused before it logged anything (no \"Starting agent\")" \
  test "$(grep -c 'Starting agent' <<< "$second_out")" = 0
expect "it touched no file of the node" test "$files_after" = "$files_before"

# psk.txt belongs to stunnel4 with mode 600, which the sandboxed agent cannot read: it is still
# rewritten at most once in a run of the agent, not at every fetch. Over every run so far.
psk_runs=$(box_exec journalctl -u "$UNIT" _COMM=vellamor-agent -o json --no-pager | python3 -c '
import collections, json, sys
fetches, rewrites = collections.Counter(), collections.Counter()
for line in sys.stdin:
    e = json.loads(line)
    m, run = e.get("MESSAGE"), e.get("_SYSTEMD_INVOCATION_ID")
    if not isinstance(m, str) or not run:
        continue
    fetches[run] += "msg=\"Status getting OK\"" in m
    rewrites[run] += "msg=\"stunnel: PSK rewritten\"" in m
print(max(rewrites.values(), default=0), max(fetches.values(), default=0))')
read -r most_rewrites most_fetches <<< "$psk_runs"
expect "psk.txt rewritten at most once a run (most in one run: $most_rewrites; most fetches in one run: $most_fetches)" \
  test "$most_rewrites" -le 1 -a "$most_fetches" -ge 2

# Stop while idle: right after a cycle, in the pause. It ends the pause at once; "Stopped" is
# the last record, the unit ends inactive, not failed.
inv=$(unit_prop "$UNIT" InvocationID)
wait_cycles 1
t0=$(date +%s%N)
in_box systemctl stop "$UNIT" || fail "systemctl stop"
stop_ms=$((($(date +%s%N) - t0) / 1000000))
expect "systemctl stop while idle returned after ${stop_ms} ms" test "$stop_ms" -lt 1000
last=$(box_exec journalctl _SYSTEMD_INVOCATION_ID="$inv" _COMM=vellamor-agent -o cat --no-pager | grep '^time=' | tail -n 1)
expect "the agent's last record is Stopped" grep -qE '^time=[^ ]+ level=INFO msg=Stopped$' <<< "$last"
expect "the unit ended inactive with result success, exit status 0" \
  test "$(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" Result)/$(unit_prop "$UNIT" ExecMainStatus)" = inactive/success/0

# ---------------------------------------------------------------------------------- step 9
step 9 "the unit's sandboxing, as systemd measures it"
security=$(in_box systemd-analyze security --no-pager "$UNIT")
echo "$security" | sed 's/^/    /'
score=$(sed -nE 's/.*Overall exposure level for [^:]+: ([0-9.]+).*/\1/p' <<< "$security")
expect "exposure score $score, every feature above ran under it" test -n "$score"
in_box systemctl cat "$UNIT" | grep -E '^# /' | sed 's/^# /    unit file: /'
expect "the box's drop-in changes no sandbox setting and sets no environment" \
  test "$(grep -cvE '^(#|\[Service\]|WatchdogSec=|$)' "$BOX_ROOT/etc/systemd/system/$UNIT.d/box.conf")" = 0

# --------------------------------------------------------------------------------- step 10
step 10 "apt-get remove keeps the node; installing again resumes it"
# README 7.
in_box apt-get remove -y vellamor-agent > "$RUN/remove.log" 2>&1 || fail "apt-get remove"
for p in /usr/bin/vellamor-agent /lib/systemd/system/vellamor-agent.service; do
  [ -e "$BOX_ROOT$p" ] && fail "$p is still there after remove"
done
kept=("$CONFIG" /var/lib/vellamor/uuid /var/lib/vellamor/token /var/lib/vellamor/state.json
      /etc/wireguard/privatekey /etc/wireguard/publickey /etc/stunnel/psk.txt)
for p in "${kept[@]}"; do [ -e "$BOX_ROOT$p" ] || fail "remove deleted $p"; done
ok "removed the program and its unit; kept ${kept[*]}"
in_box apt-get install -y "$BOX_DEB_IN" > "$RUN/reinstall.log" 2>&1 || fail "apt-get install after remove"
wait_inv 'msg="State loaded" status=ACTIVATED' 30
expect "reinstalled: the same node $uuid resumes ACTIVATED with agent.ini as it was" \
  test "$(cat "$data/uuid")" = "$uuid_before" -a "$(config_value api)" = "$MOVED_SERVER"

# --------------------------------------------------------------------------------- step 11
step 11 "roll back to the previous release without a terminal, and forward again"
if [ -z "${BOX_PREV_DEB:-}" ]; then
  echo "box: WARNING: SKIPPED: no git history of the previous release in this clone" >&2
  skipped+=("11 (rollback): no git history of the previous release")
else
  cp "$BOX_PREV_DEB" "$BOX_ROOT/var/cache/vellamor-box/"
  prev_in=/var/cache/vellamor-box/$(basename "$BOX_PREV_DEB")
  prev_version=$(dpkg-deb -f "$BOX_PREV_DEB" Version)
  in_box cat "$CONFIG" > "$RUN/agent.ini.before-rollback"
  # README.Debian's line: --force-confold would keep agent.ini, were it that version's conffile,
  # without asking. No terminal, nothing to read the answer from.
  box_exec apt-get install -y --allow-downgrades -o Dpkg::Options::=--force-confold "$prev_in" \
    < /dev/null > "$RUN/rollback.log" 2>&1 || fail "the rollback (see $RUN/rollback.log)"
  expect "$prev_version installed and configured" \
    test "$(in_box dpkg-query -W -f='${Version} ${Status}' vellamor-agent)" = "$prev_version install ok installed"
  expect "agent.ini kept as it was" cmp -s "$RUN/agent.ini.before-rollback" <(in_box cat "$CONFIG")
  # That version ships no agent.ini either: nothing of dpkg's beside it.
  expect "nothing of dpkg's beside it: $(in_box ls /etc/vellamor | tr '\n' ' ')" \
    test "$(in_box ls /etc/vellamor | tr '\n' ' ')" = "agent.ini settings "
  expect "its agent runs as the same node" test "$(unit_prop "$UNIT" ActiveState)" = active -a \
    "$(cat "$data/uuid")" = "$uuid_before"
  in_box apt-get install -y "$BOX_DEB_IN" < /dev/null > "$RUN/forward.log" 2>&1 ||
    fail "installing $(basename "$BOX_DEB_IN") again (see $RUN/forward.log)"
  expect "forward again: $(dpkg-deb -f "$BOX_DEB" Version) installed and configured" \
    test "$(in_box dpkg-query -W -f='${Version} ${Status}' vellamor-agent)" = "$(dpkg-deb -f "$BOX_DEB" Version) install ok installed"
  expect "agent.ini still as it was, nothing of dpkg's beside it: $(in_box ls /etc/vellamor | tr '\n' ' ')" \
    test "$(in_box ls /etc/vellamor | tr '\n' ' ')" = "agent.ini settings " -a \
    -z "$(diff "$RUN/agent.ini.before-rollback" <(in_box cat "$CONFIG"))"
  wait_inv 'msg="Status posting OK"' 40
  ok "the node $uuid_before reports again"
fi

# The upgrade guard and the fleet's repository: steps 11a to 11e.
# shellcheck source=upgrade_steps.sh
source "$here/upgrade_steps.sh"

# --------------------------------------------------------------------------------- step 12
step 12 "apt-get purge deletes what the agent made, and keeps what the operator placed"
old_pub=$(cat "$BOX_ROOT/etc/wireguard/publickey")
node1_token=$(tr -d '[:space:]' < "$data/token")
node1_private=$(tr -d '[:space:]' < "$BOX_ROOT/etc/wireguard/privatekey")
node1_digest=$token_digest
# The node's files as an operator saves them to move the node later (step 14).
mkdir -p "$RUN/node1"
cp "$data/uuid" "$data/token" "$data/state.json" "$BOX_ROOT/etc/wireguard/privatekey" \
  "$BOX_ROOT/etc/wireguard/publickey" "$RUN/node1/"
# Files an operator placed stay: notes beside the agent's files, the fleet's CA bundle.
echo keep > "$BOX_ROOT/etc/wireguard/operator-note"
echo keep > "$BOX_ROOT/etc/stunnel/operator-note"
cp "$BOX_ROOT$TEST_CA" "$BOX_ROOT/etc/vellamor/ca.pem"
# An image conversion killed with its output in its scratch directory.
mkdir "$data/.uuid.png.Xk3v9Q"
cp "$data/uuid.png" "$data/.uuid.png.Xk3v9Q/uuid.png" 2>/dev/null || echo png > "$data/.uuid.png.Xk3v9Q/uuid.png"
agent_places=(etc/vellamor etc/wireguard etc/stunnel etc/vistrel var/lib/vellamor srv)
listing() { (cd "$BOX_ROOT" && find "${agent_places[@]}" 2>/dev/null | sort); }
listing > "$RUN/before-purge"
[ -f "$data/created-files" ] && sed 's/^/    listed: /' "$data/created-files"
# README 7.
in_box apt-get purge -y vellamor-agent > "$RUN/purge.log" 2>&1 || fail "apt-get purge (see $RUN/purge.log)"
listing > "$RUN/after-purge"
ok "apt-get purge ended well"
echo "    deleted: $(comm -23 "$RUN/before-purge" "$RUN/after-purge" | tr '\n' ' ')"
echo "    kept:    $(comm -12 "$RUN/before-purge" "$RUN/after-purge" | tr '\n' ' ')"
gone=(/usr/bin/vellamor-agent /lib/systemd/system/vellamor-agent.service "$CONFIG" /etc/vellamor/settings
      /var/lib/vellamor /etc/wireguard/privatekey /etc/wireguard/publickey /etc/stunnel/psk.txt
      /etc/wireguard/meridane.conf /etc/wireguard/meridane.conf.tmp /etc/stunnel/stunnel.conf
      /etc/stunnel/stunnel.conf.tmp /etc/vistrel /etc/systemd/system/multi-user.target.wants/vellamor-agent.service
      /var/lib/vellamor-agent /etc/apt/preferences.d/vellamor-agent
      /etc/systemd/system/multi-user.target.wants/vellamor-agent-guard.service)
for p in "${gone[@]}"; do
  [ -e "$BOX_ROOT$p" ] || [ -L "$BOX_ROOT$p" ] && fail "$p is still there after purge"
done
ok "gone: ${gone[*]}"
# No file under /etc or /var/lib holds the node's token or private key.
secrets_left() {  # secret...: the files under /etc, /var/lib and /srv holding any of them
  local patterns=() p
  for p; do patterns+=(-e "$p"); done
  grep -rlF "${patterns[@]}" "$BOX_ROOT/etc" "$BOX_ROOT/var/lib" "$BOX_ROOT/srv" 2>/dev/null
}
expect "grep -r /etc /var/lib: no file holds the node's token or private key" \
  test -z "$(secrets_left "$node1_token" "$node1_private")"
expect "dpkg no longer knows the package" \
  test -z "$(in_box dpkg-query -W -f='${Status}' vellamor-agent 2>/dev/null)"
expect "debconf forgot the answers" test -z "$(in_box debconf-show vellamor-agent 2>/dev/null)"
expect "the unit is gone from systemd" test "$(unit_prop "$UNIT" LoadState)" = not-found
expect "the operator's own files stay: the CA bundle in /etc/vellamor, the notes, the drop-in" \
  test -f "$BOX_ROOT/etc/vellamor/ca.pem" -a -f "$BOX_ROOT/etc/wireguard/operator-note" -a \
       -f "$BOX_ROOT/etc/stunnel/operator-note" -a -f "$BOX_ROOT/etc/systemd/system/$UNIT.d/box.conf"

# -------------------------------------------------------------------------------- step 12b
step 12b "upgrades from the previous releases: purge keeps an operator's key pair and deletes the old agent's"
if [ -z "${BOX_PREV_DEB:-}" ]; then
  echo "box: WARNING: SKIPPED: no git history of the previous release in this clone" >&2
  skipped+=("12b (key pair after an upgrade): no git history of the previous release")
else
  wg_dir=$BOX_ROOT/etc/wireguard
  listed_keys() { grep -cE '/(privatekey|publickey)$' "$data/created-files" 2> /dev/null; }
  # The previous release installed on the purged box (no answers: it waits quietly), its agent
  # stopped, and its list and lock taken away: the node as the release before them (2.0.2-1)
  # left it.
  old_node() {  # what
    box_exec apt-get install -y --allow-downgrades "$prev_in" < /dev/null > "$RUN/old-$1.log" 2>&1 ||
      fail "installing $prev_version for $1 (see $RUN/old-$1.log)"
    expect "$1: $prev_version's agent active, its key pair there" \
      test "$(unit_prop "$UNIT" ActiveState)" = active -a -s "$wg_dir/privatekey" -a -s "$wg_dir/publickey"
  }
  # 2.0.2-1 kept neither the list nor the lock; a release begins its list when it makes the lock.
  list_less() { in_box systemctl stop "$UNIT" && rm -f "$data/created-files" "$data/agent.lock"; }
  upgrade_now() {  # what
    in_box apt-get install -y "$BOX_DEB_IN" < /dev/null > "$RUN/up-$1.log" 2>&1 ||
      fail "upgrading for $1 (see $RUN/up-$1.log)"
    expect "$1: upgraded, the agent active" test "$(unit_prop "$UNIT" ActiveState)" = active
  }
  purge_now() {  # what
    in_box apt-get purge -y vellamor-agent < /dev/null > "$RUN/purge-$1.log" 2>&1 ||
      fail "apt-get purge for $1 (see $RUN/purge-$1.log)"
    grep -F 'vellamor-agent: kept' "$RUN/purge-$1.log" | sed 's/^/    /'
  }

  # An operator's key pair on a node of 2.0.2-1, which 2.0.2-2 then listed as its own at its
  # first start: this release takes it off the list, and purge leaves it.
  (umask 077; wg genkey > "$RUN/operator.key")
  wg pubkey < "$RUN/operator.key" > "$RUN/operator.pub"
  install -m 0600 "$RUN/operator.key" "$wg_dir/privatekey"
  install -m 0644 "$RUN/operator.pub" "$wg_dir/publickey"
  old_node "operator's pair"
  expect "$prev_version loaded the operator's pair as it was" cmp -s "$RUN/operator.key" "$wg_dir/privatekey"
  list_less
  in_box systemctl start "$UNIT"
  expect "$prev_version's first start on a node without a list listed the operator's pair ($(listed_keys))" \
    test "$(listed_keys)" = 2
  upgrade_now "operator's pair"
  expect "the upgrade's first start took the operator's pair off the list ($(listed_keys) left)" \
    test "$(listed_keys)" = 0
  agent_log | grep -F 'Own key file left off the created-files list' | tail -n 2 | sed 's/^/    /' | cut -c1-200
  purge_now "operator's pair"
  expect "purge kept the operator's private key, byte for byte" cmp -s "$RUN/operator.key" "$wg_dir/privatekey"
  expect "... and its public key" cmp -s "$RUN/operator.pub" "$wg_dir/publickey"

  # The same for an operator's pair on a node of 2.0.2-1 upgraded straight to this release.
  old_node "operator's pair, straight"
  list_less
  upgrade_now "operator's pair, straight"
  expect "the first start on a node without a list did not list the operator's pair ($(listed_keys))" \
    test "$(listed_keys)" = 0
  purge_now "operator's pair, straight"
  expect "purge kept the operator's pair" cmp -s "$RUN/operator.key" "$wg_dir/privatekey"
  rm -f "$wg_dir/privatekey" "$wg_dir/publickey"

  # A pair the old agent made, on a node of 2.0.2-1: the upgrade lists it, and purge deletes it.
  old_node "old agent's pair"
  old_key=$(tr -d '[:space:]' < "$wg_dir/privatekey")
  list_less
  upgrade_now "old agent's pair"
  expect "the first start on a node without a list listed the old agent's pair ($(listed_keys))" \
    test "$(listed_keys)" = 2
  purge_now "old agent's pair"
  expect "purge deleted the old agent's pair" test ! -e "$wg_dir/privatekey" -a ! -e "$wg_dir/publickey"
  expect "no file under /etc or /var/lib holds its private key" test -z "$(secrets_left "$old_key")"
fi

# --------------------------------------------------------------------------------- step 13
step 13 "a preseeded install with the image's own key pair: a new node, a stop during its start-up, ACTIVATED"
# The image brings its own WireGuard key pair: the agent loads it and makes none.
(umask 077; wg genkey > "$RUN/own.key")
own_pub=$(wg pubkey < "$RUN/own.key")
install -m 0600 "$RUN/own.key" "$BOX_ROOT/etc/wireguard/privatekey"
echo "$own_pub" > "$BOX_ROOT/etc/wireguard/publickey"
t_install=$(date +%s%N)
# README 2, for device images: the answers preseeded.
printf '%s\n' "vellamor-agent vellamor-agent/api string $SERVER" \
  "vellamor-agent vellamor-agent/ca string $TEST_CA" | box_exec debconf-set-selections ||
  fail "debconf-set-selections"
in_box apt-get install -y "$BOX_DEB_IN" > "$RUN/preseeded.log" 2>&1 || fail "preseeded apt-get install"
expect "agent.ini holds the preseeded server and CA" \
  test "$(config_value api)" = "$SERVER" -a "$(config_value ca)" = "$TEST_CA"
uuid2=$(tr -d '[:space:]' < "$data/uuid")
new_pub=$(tr -d '[:space:]' < "$BOX_ROOT/etc/wireguard/publickey")
expect "a new node: UUID $uuid2" test -n "$uuid2" -a "$uuid2" != "$uuid"
expect "the image's key pair kept, not replaced" test "$new_pub" = "$own_pub" -a "$new_pub" != "$old_pub"
poll 30 node_waits "$uuid2" || fail "the new node did not register"
registered_ms=$((($(date +%s%N) - t_install) / 1000000))
ok "registered ${registered_ms} ms after the install began"

# Stop during start-up, with the screen program stuck and deaf to TERM: the agent ends it and
# stops at once. (Not yet approved, the node shows its UUID at start-up: fbi runs.)
in_box touch /run/box-screen-hold
in_box systemctl restart --no-block "$UNIT" || fail "systemctl restart"
screen_held() { box_exec pgrep -f 'sleep 300' > /dev/null; }
poll 30 screen_held || fail "the screen program was not started"
inv=$(unit_prop "$UNIT" InvocationID)
expect "the unit is activating, the agent waiting on the screen program" test "$(unit_prop "$UNIT" ActiveState)" = activating
t0=$(date +%s%N)
in_box systemctl stop "$UNIT" || fail "systemctl stop"
stop_ms=$((($(date +%s%N) - t0) / 1000000))
in_box rm -f /run/box-screen-hold
# The target is 2 s; the bound only catches a stop that waits on the program.
expect "systemctl stop during start-up returned after ${stop_ms} ms" test "$stop_ms" -lt 10000
expect "the unit ended inactive with result success" \
  test "$(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" Result)" = inactive/success
screen_gone() { ! screen_held; }
expect "nothing the agent started is left" screen_gone
in_box systemctl start "$UNIT" || fail "systemctl start"
ok "started again: $(status_text)"

record=$(central_admin GET /admin/nodes | json "json.dumps(d['$uuid2']['record'])")
new_addr=$(json "d['wg']['local']['address']" <<< "$record")
central_setup_node "$uuid2" "$new_pub" "$new_addr"
central_stunnel_add_psk "$uuid2" "$token_digest" || fail "central stunnel did not take the new node's key"
central_admin POST "/admin/approve/$uuid2" '' > /dev/null || fail "approval"
approved_ms=$((($(date +%s%N) - t_install) / 1000000))
activated() { [ "$(json "d['status']" < "$data/state.json" 2>/dev/null)" = 6 ]; }
poll 120 activated || fail "the new node did not reach ACTIVATED"
activated_ms=$((($(date +%s%N) - t_install) / 1000000))
ok "ACTIVATED $((activated_ms - approved_ms)) ms after the approval (registered ${registered_ms} ms after apt-get install began)"
expect "psk.txt names the new node: $(cut -d: -f1 "$BOX_ROOT/etc/stunnel/psk.txt")" \
  test "$(cut -d: -f1 "$BOX_ROOT/etc/stunnel/psk.txt")" = "$uuid2"
expect "psk.txt belongs to stunnel4, mode 600" test "$(in_box stat -c '%U:%G %a' /etc/stunnel/psk.txt)" = "stunnel4:stunnel4 600"
expect "meridane.conf holds the image's private key" \
  grep -qF "$(tr -d '[:space:]' < "$RUN/own.key")" "$BOX_ROOT/etc/wireguard/meridane.conf"
poll 60 tunnel_handshake "$new_pub" || fail "no WireGuard handshake with the new node's key"
ok "central's WireGuard completed a handshake with the new node's key"
expect "central's stunnel accepted the new node's PSK identity" grep -q "$uuid2" "$C/stunnel.log"
tunnel_shown_ok() { grep -qi 'tunnel ok' <<< "$(status_text)"; }
poll 30 tunnel_shown_ok || fail "the status does not show the tunnel up"
ok "StatusText=$(status_text)"
node2_token=$(tr -d '[:space:]' < "$data/token")

# --------------------------------------------------------------------------------- step 14
step 14 "the first node moves onto this device, then its data directory to /srv (the README's recipes)"
# Moving a node to new hardware, as the README has it: the unit stopped, the old device's
# identity, record and key pair copied to the same places, the flags made, the unit started.
in_box systemctl stop "$UNIT" || fail "systemctl stop"
install -m 0644 "$RUN/node1/uuid" "$data/uuid"
install -m 0600 "$RUN/node1/token" "$data/token"
install -m 0600 "$RUN/node1/state.json" "$data/state.json"
install -m 0600 "$RUN/node1/privatekey" "$BOX_ROOT/etc/wireguard/privatekey"
install -m 0644 "$RUN/node1/publickey" "$BOX_ROOT/etc/wireguard/publickey"
in_box touch /etc/vellamor/settings/uuid /etc/vellamor/settings/token
psk_names_node1() { [ "$(cat "$BOX_ROOT/etc/stunnel/psk.txt" 2>/dev/null)" = "$uuid_before:$node1_digest" ]; }
psk_names_other() { ! grep -q "$uuid_before" "$BOX_ROOT/etc/stunnel/psk.txt"; }
expect "psk.txt still names the device's former node" psk_names_other
t0=$(date +%s%N)
in_box systemctl start "$UNIT" || fail "systemctl start"
poll 60 psk_names_node1 || fail "psk.txt does not name the moved node"
ok "psk.txt names the moved node $((($(date +%s%N) - t0) / 1000000)) ms after the start"
poll 40 reported || fail "no status report accepted within 40 s"
expect "the moved node reports as $uuid_before, ACTIVATED" \
  test "$(json "d['uuid'], d['status']" < "$data/state.json")" = "$uuid_before 6"
expect "meridane.conf holds the moved node's private key" \
  grep -qF "$node1_private" "$BOX_ROOT/etc/wireguard/meridane.conf"
poll 60 tunnel_shown_ok || fail "the moved node's tunnel does not come up"
ok "StatusText=$(status_text)"

# README: moving the data directory, command by command.
in_box systemctl stop "$UNIT" || fail "systemctl stop"
in_box install -d -m 0700 /srv/vellamor
box_exec sh -c 'cd /var/lib/vellamor && mv uuid token state.json created-files /srv/vellamor/' ||
  fail "moving the data"
in_box sed -i 's|^data =.*|data = /srv/vellamor|' "$CONFIG"
in_box mkdir -p /etc/systemd/system/vellamor-agent.service.d
in_box sh -c "printf '[Service]\nReadWritePaths=-/srv/vellamor\n' > /etc/systemd/system/vellamor-agent.service.d/data.conf"
in_box systemctl daemon-reload
in_box systemctl start "$UNIT" || fail "systemctl start with the data in /srv/vellamor"
poll 40 reported || fail "no status report accepted within 40 s"
expect "same node from /srv/vellamor: $uuid_before, ACTIVATED, no new token" \
  test "$(json "d['uuid'], d['status']" < "$BOX_ROOT/srv/vellamor/state.json")" = "$uuid_before 6" -a \
       "$(tr -d '[:space:]' < "$BOX_ROOT/srv/vellamor/token")" = "$node1_token" -a "$(inv_count 'msg="Token created"')" = 0
expect "/srv/vellamor stays owner-only" test "$(stat -c %a "$BOX_ROOT/srv/vellamor")" = 700
ok "StatusText=$(status_text)"

# --------------------------------------------------------------------------------- step 15
step 15 "purge after the moves: nothing of either node's secrets left, the key pair placed by hand stays"
listing > "$RUN/before-purge"
for f in /srv/vellamor/created-files /var/lib/vellamor/created-files; do
  [ -f "$BOX_ROOT$f" ] && sed "s|^|    $f: |" "$BOX_ROOT$f"
done
in_box apt-get purge -y vellamor-agent > "$RUN/purge2.log" 2>&1 || fail "apt-get purge (see $RUN/purge2.log)"
listing > "$RUN/after-purge"
echo "    deleted: $(comm -23 "$RUN/before-purge" "$RUN/after-purge" | tr '\n' ' ')"
echo "    kept:    $(comm -12 "$RUN/before-purge" "$RUN/after-purge" | tr '\n' ' ')"
expect "both data directories are gone" test ! -e "$BOX_ROOT/srv/vellamor" -a ! -e "$BOX_ROOT/var/lib/vellamor"
expect "the key pair the operator copied in, which the agent only loaded, stays" \
  test "$(cat "$BOX_ROOT/etc/wireguard/privatekey")" = "$node1_private"
expect "no file holds either node's token, nor a private key outside the operator's file" \
  test -z "$(secrets_left "$node1_token" "$node2_token" "$node1_private" "$(tr -d '[:space:]' < "$RUN/own.key")" |
             grep -vx "$BOX_ROOT/etc/wireguard/privatekey")"

echo
for note in "${skipped[@]}"; do echo "box: WARNING: step $note was SKIPPED" >&2; done
echo "box: all steps passed in $(($(date +%s) - BOX_T0)) s"
