# Sandbox for running the unmodified agent: private network and mount namespaces, loopback up,
# the tunnel gateway and the node's tunnel address on lo, /etc/vistrel and /run/systemd on tmpfs,
# the development management server and the test service manager inside, stand-ins for the
# framebuffer programs. Sourced by the end-to-end tests and scripts/demo.
#
# Needs AGENT_BINARY and TOOLS_DIR (the build's tools folder) and SOURCE_DIR in the environment.

# The agent's built-in tunnel gateway; it exists only inside the sandbox's network namespace.
SANDBOX_GATEWAY=10.100.0.1
# The node's own tunnel address as the development server hands it out.
SANDBOX_NODE_ADDR=10.100.0.2

DEVSERVER="$TOOLS_DIR/devserver/vellamor-devserver"
SERVICE_MANAGER="$TOOLS_DIR/test-service-manager/test-service-manager"

# Re-runs the calling script inside fresh network and mount namespaces, unless already there.
sandbox_reexec() {
  if [ "${VELLAMOR_IN_SANDBOX:-}" != 1 ]; then
    export VELLAMOR_IN_SANDBOX=1
    exec unshare --net --mount --propagation private --fork -- bash "$0" "$@"
  fi
}

# Runs every case of the calling script at once, each as "script CASE" in its own sandbox, then
# prints their output in order and exits: 1 when any failed. Each case is named as it ends, so
# that a run cut short still shows which ones were left.
sandbox_run_cases() {  # name, cases...
  local name=$1; shift
  local out c ended rc failed=()
  local -A case_of
  out=$(mktemp -d /tmp/vellamor-cases.XXXXXX)
  for c in "$@"; do
    bash "$0" "$c" > "$out/$c.log" 2>&1 &
    case_of[$!]=$c
  done
  for _ in "$@"; do
    rc=0
    wait -n -p ended || rc=$?
    echo "$name: ${case_of[$ended]} ended with status $rc after $SECONDS s"
    [ "$rc" = 0 ] || failed+=("${case_of[$ended]}")
  done
  for c in "$@"; do
    echo "==== $c"
    cat "$out/$c.log"
  done
  rm -rf "$out"
  if [ ${#failed[@]} -gt 0 ]; then
    echo "$name: failed cases: ${failed[*]}"
    exit 1
  fi
  echo "$name: all $# cases passed"
  exit 0
}

sandbox_fail() {
  echo "FAIL: $*" >&2
  for f in "$SB"/agent*.log "$SB"/devserver.log "$SB"/calls.log; do
    [ -f "$f" ] || continue
    echo "---- tail of $f" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

sandbox_cleanup() {
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait 2>/dev/null
  [ -n "${SB:-}" ] && [ "${SANDBOX_KEEP:-}" != 1 ] && rm -rf "$SB"
  return 0
}

# Lays out the sandbox in a new temporary folder $SB and brings the network up.
sandbox_setup() {
  [ -x "$AGENT_BINARY" ] || { echo "no agent binary at $AGENT_BINARY" >&2; exit 1; }
  SB=$(mktemp -d /tmp/vellamor-sandbox.XXXXXX)
  trap sandbox_cleanup EXIT
  mkdir -p "$SB"/{settings,data,wg,stunnel,bin,ca}

  ip link set lo up
  ip addr add "$SANDBOX_GATEWAY/32" dev lo
  ip addr add "$SANDBOX_NODE_ADDR/32" dev lo
  sysctl -qw net.ipv4.icmp_echo_ignore_all=0

  # Writes under /etc (the player's /etc/vistrel) land in the sandbox, never on the host.
  mkdir -p "$SB/etc-upper" "$SB/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SB/etc-upper,workdir=$SB/etc-work" /etc
  # A fresh /run for the service manager's private socket.
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd

  # The framebuffer programs cannot run without a framebuffer: stand-ins that answer like them.
  cat > "$SB/bin/fbset" <<'SH'
#!/bin/sh
printf '\nmode "1280x720"\n    geometry 1280 720 1280 720 32\n    timings 0 0 0 0 0 0 0\nendmode\n\n'
SH
  cat > "$SB/bin/fbi" <<SH
#!/bin/sh
echo "fbi \$*" >> "$SB/fbi.calls"
SH
  chmod +x "$SB/bin/fbset" "$SB/bin/fbi"
  ln -s /usr/bin/convert "$SB/bin/convert"

  bash "$SOURCE_DIR/scripts/make-test-ca" "$SB/ca" >/dev/null
}

# Starts the test service manager on /run/systemd/private with the given loaded units.
sandbox_start_service_manager() {  # units (comma-separated), extra flags...
  local units=$1; shift
  "$SERVICE_MANAGER" --socket /run/systemd/private --units "$units" --log "$SB/calls.log" \
    --ready-file "$SB/manager.ready" "$@" > "$SB/manager.out" 2>&1 &
  sandbox_wait_file "$SB/manager.ready" 10 || sandbox_fail "service manager did not start"
}

# Starts the development management server on an ephemeral loopback port; sets DEV_PORT.
sandbox_start_devserver() {  # extra flags...
  rm -f "$SB/devserver.port"
  "$DEVSERVER" --host 127.0.0.1 --port "${DEV_PORT:-0}" --port-file "$SB/devserver.port" \
    --cert "$SB/ca/server.pem" --key "$SB/ca/server.key" "$@" > "$SB/devserver.log" 2>&1 &
  DEVSERVER_PID=$!
  sandbox_wait_file "$SB/devserver.port" 10 || sandbox_fail "development server did not start"
  DEV_PORT=$(cat "$SB/devserver.port")
}

sandbox_write_config() {  # loglevel
  cat > "$SB/agent.ini" <<INI
[api]
api = 127.0.0.1:$DEV_PORT
media = 127.0.0.1:9000
version = 3

[global]
type = screen
geotype = city
loglevel = ${1:-debug}

[paths]
settings = $SB/settings
data = $SB/data
tmp = /tmp
wg = $SB/wg
stunnel = $SB/stunnel

[service]
wireguard = wg-quick@meridane
stunnel = stunnel4
udp2tcp = udp2tcp
INI
}

# Starts the agent in the background, its log appended to $SB/agent.log; sets AGENT_PID.
sandbox_start_agent() {
  PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" \
    "$AGENT_BINARY" "$SB/agent.ini" >> "$SB/agent.log" 2>> "$SB/agent.err" &
  AGENT_PID=$!
}

# The same with standard output through a pipe, as under systemd: the log's writes are then not
# the agent's own file writes.
sandbox_start_agent_piped() {
  PATH="$SB/bin:$PATH" SSL_CERT_FILE="$SB/ca/ca.pem" \
    "$AGENT_BINARY" "$SB/agent.ini" > >(cat >> "$SB/agent.log") 2>> "$SB/agent.err" &
  AGENT_PID=$!
}

# The status number in the node's state file; nothing while there is none.
sandbox_state_status() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"])' "$SB/data/state.json" 2>/dev/null
}
sandbox_status_is() { [ "$(sandbox_state_status)" = "$1" ]; }
sandbox_wait_status() {  # status number, timeout seconds
  sandbox_poll "$2" sandbox_status_is "$1" ||
    sandbox_fail "status $1 not reached within $(($2 * ${SANDBOX_PATIENCE:-1})) s (now $(sandbox_state_status))"
}

# Sends SIGTERM and waits; sets AGENT_STATUS.
sandbox_stop_agent() {  # timeout seconds
  kill -TERM "$AGENT_PID"
  sandbox_poll "${1:-40}" sandbox_agent_gone || sandbox_fail "agent did not stop"
  wait "$AGENT_PID"
  AGENT_STATUS=$?
}

# Runs the command every 0.1 s until it succeeds (status 0) or the time is up (status 1). A wait is
# for an event and its time only catches a hang: a script that runs many sandboxes at once sets
# SANDBOX_PATIENCE to stretch every such time by that factor.
sandbox_poll() {  # timeout seconds, command...
  local limit=$(($1 * 10 * ${SANDBOX_PATIENCE:-1})) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

sandbox_agent_gone() { ! kill -0 "$AGENT_PID" 2>/dev/null; }

sandbox_wait_file() { sandbox_poll "$2" test -s "$1"; }  # path, timeout seconds

sandbox_log_has() { [ "$(grep -cF -- "$1" "$SB/agent.log" 2>/dev/null)" -ge "$2" ]; }

# Waits until the agent's log holds at least N lines matching the fixed string.
sandbox_wait_log() {  # fixed string, timeout seconds, [count]
  sandbox_poll "$2" sandbox_log_has "$1" "${3:-1}" ||
    sandbox_fail "no '$1' in the agent's log within $(($2 * ${SANDBOX_PATIENCE:-1})) s"
}

sandbox_count_log() { grep -cF -- "$1" "$SB/agent.log" || true; }

sandbox_expect() {  # description, command...
  local what=$1; shift
  "$@" || sandbox_fail "$what"
  echo "ok: $what"
}

# An admin request to the development server; a POST always carries a body, maybe empty.
sandbox_devserver() {  # method, path, [json body]
  local body=()
  [ "$1" = POST ] && body=(-H 'Content-Type: application/json' -d "${3:-}")
  curl -s --cacert "$SB/ca/ca.pem" -X "$1" "${body[@]}" "https://127.0.0.1:$DEV_PORT$2"
}
