# "Central": the network namespace box_test.sh runs in, joined to the box by a veth pair. It
# holds the development management server (reached through a TCP forwarder, since the server
# listens on loopback only), the WireGuard server whose tunnel address is the agent's gateway,
# and the tunnel's way in as the README draws it: the stunnel server in PSK mode, which hands
# the stream to the relay's central end, which hands the datagrams to WireGuard. WireGuard's
# own port is not open on the veth: the tunnel works only through stunnel and the relays.

CENTRAL_ADDR=192.0.2.1
BOX_ADDR=192.0.2.2
CENTRAL_NAME=manage.central.test
CENTRAL_API_PORT=8443
CENTRAL_WG_PORT=51820
CENTRAL_STUNNEL_PORT=4443
# The relay's central end: TCP from stunnel, UDP to WireGuard.
CENTRAL_RELAY_PORT=51822
# The agent's built-in tunnel gateway, here the central WireGuard's own address.
CENTRAL_GATEWAY=10.100.0.1
CENTRAL_WG_DEV=wgc0

central_pids=()

central_setup() {  # dir
  C=$1
  mkdir -p "$C"
  ip link set lo up
  # wireguard-go keeps its control socket under /run: a fresh one, away from the host's.
  mount -t tmpfs tmpfs /run
  bash "$SOURCE_DIR/scripts/make-test-ca" "$C/ca" "$CENTRAL_NAME" >/dev/null
}

# The veth pair between central and the box, with addresses on both sides.
central_link_box() {  # box pid
  ip link add vc0 type veth peer name vb0 netns "$1"
  ip addr add "$CENTRAL_ADDR/24" dev vc0
  ip link set vc0 up
  nsenter -t "$1" -n -- ip addr add "$BOX_ADDR/24" dev vb0
  nsenter -t "$1" -n -- ip link set vb0 up
}

central_start_devserver() {
  "$DEVSERVER" --host 127.0.0.1 --port 0 --port-file "$C/devserver.port" \
    --cert "$C/ca/server.pem" --key "$C/ca/server.key" --api "$CENTRAL_NAME:$CENTRAL_API_PORT" \
    --approve-after -1 --state-file "$C/nodes.json" > "$C/devserver.log" 2>&1 &
  central_pids+=($!)
  central_poll 10 test -s "$C/devserver.port" || return 1
  DEV_PORT=$(cat "$C/devserver.port")
  central_start_forwarder "$CENTRAL_API_PORT"
}

# A port of the management server on the veth; its log has a line for every connection.
central_start_forwarder() {  # port
  socat -d -d "TCP-LISTEN:$1,bind=$CENTRAL_ADDR,reuseaddr,fork" "TCP:127.0.0.1:$DEV_PORT" \
    > "$C/forwarder-$1.log" 2>&1 &
  central_pids+=($!)
  central_poll 10 central_listening "$1"
}

# Connections a forwarder has accepted so far.
central_forwarded() { grep -c 'accepting connection from' "$C/forwarder-$1.log"; }

# Node-protocol requests the management server has answered (PUT, POST and GET).
central_requests() {  # [method]
  central_admin GET /admin/stats |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["requests"]; m = sys.argv[1]; print(r[m] if m else sum(r.values()))' "${1:-}"
}

# Admin requests (loopback only) to the development server.
central_admin() {  # method, path, [json body]
  local body=()
  [ "$1" = POST ] && body=(-H 'Content-Type: application/json' -d "${3:-}")
  curl -sf --cacert "$C/ca/ca.pem" -X "$1" "${body[@]}" "https://127.0.0.1:$DEV_PORT$2"
}

central_start_wireguard() {
  (umask 077; wg genkey > "$C/wg.key")
  wg pubkey < "$C/wg.key" > "$C/wg.pub"
  CENTRAL_WG_PUB=$(cat "$C/wg.pub")
  wireguard-go -f "$CENTRAL_WG_DEV" > "$C/wireguard-go.log" 2>&1 &
  central_pids+=($!)
  central_poll 10 test -S "/run/wireguard/$CENTRAL_WG_DEV.sock" || return 1
  wg set "$CENTRAL_WG_DEV" listen-port "$CENTRAL_WG_PORT" private-key "$C/wg.key"
  ip addr add "$CENTRAL_GATEWAY/24" dev "$CENTRAL_WG_DEV"
  ip link set "$CENTRAL_WG_DEV" up
  # Datagrams for WireGuard that come over the veth are dropped before local delivery (the
  # local table's rule moved behind the blackhole): only the relay reaches it.
  ip rule add pref 100 lookup local && ip rule del pref 0 &&
    ip rule add pref 10 iif vc0 ipproto udp dport "$CENTRAL_WG_PORT" blackhole || return 1
  "$RELAY" tcp-to-udp "127.0.0.1:$CENTRAL_RELAY_PORT" "127.0.0.1:$CENTRAL_WG_PORT" > "$C/relay.log" 2>&1 &
  central_pids+=($!)
  central_poll 10 central_listening "$CENTRAL_RELAY_PORT"
}

central_wg_add_peer() {  # public key, allowed address
  wg set "$CENTRAL_WG_DEV" peer "$1" allowed-ips "$2"
}

# Central rotates its WireGuard key in two steps: a new key pair, printing the public key for the
# nodes' data; then the switch, after which handshakes with the old key fail.
central_wg_rotate_key() {
  (umask 077; wg genkey > "$C/wg-next.key")
  wg pubkey < "$C/wg-next.key"
}
central_wg_use_new_key() {
  mv "$C/wg-next.key" "$C/wg.key"
  wg pubkey < "$C/wg.key" > "$C/wg.pub"
  CENTRAL_WG_PUB=$(cat "$C/wg.pub")
  wg set "$CENTRAL_WG_DEV" private-key "$C/wg.key"
}

# Central's stunnel moves to another port: the old one closes, and its connections with it.
central_move_stunnel() {  # port
  kill "$CENTRAL_STUNNEL_PID"
  wait "$CENTRAL_STUNNEL_PID" 2>/dev/null
  CENTRAL_STUNNEL_PORT=$1
  sed -i "s/^accept = .*/accept = $CENTRAL_ADDR:$1/" "$C/stunnel.conf"
  stunnel4 "$C/stunnel.conf" >> "$C/stunnel.out" 2>&1 &
  CENTRAL_STUNNEL_PID=$!
  central_pids+=($!)
  central_poll 10 central_listening "$1"
}

# Central's stunnel end: PSK server in front of the relay, with the node's identity and the key
# derived from the token digest the management server keeps.
central_start_stunnel() {  # identity, key
  printf '%s:%s\n' "$1" "$2" > "$C/psk.txt"
  chmod 600 "$C/psk.txt"
  cat > "$C/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 6
output = $C/stunnel.log

[wg]
accept = $CENTRAL_ADDR:$CENTRAL_STUNNEL_PORT
connect = 127.0.0.1:$CENTRAL_RELAY_PORT
PSKsecrets = $C/psk.txt
CONF
  stunnel4 "$C/stunnel.conf" > "$C/stunnel.out" 2>&1 &
  CENTRAL_STUNNEL_PID=$!
  central_pids+=($!)
  central_poll 10 central_listening "$CENTRAL_STUNNEL_PORT"
}

# An operator adds a node's identity and key to central's stunnel: it reads its
# configuration, the key file included, again on a hangup.
central_stunnel_add_psk() {  # identity, key
  local n
  n=$(grep -c 'Configuration successful' "$C/stunnel.log")
  printf '%s:%s\n' "$1" "$2" >> "$C/psk.txt"
  kill -HUP "$CENTRAL_STUNNEL_PID"
  central_poll 10 central_stunnel_configured $((n + 1))
}
central_stunnel_configured() { [ "$(grep -c 'Configuration successful' "$C/stunnel.log")" -ge "$1" ]; }

central_listening() { ss -Htln "sport = :$1" | grep -q .; }

central_stop() {
  local p
  for p in "${central_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${central_pids[@]}"; do wait "$p" 2>/dev/null; done
  central_pids=()
  return 0
}

central_poll() {  # timeout seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
