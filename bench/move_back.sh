#!/usr/bin/env bash
# How long a node that its server moved to a dead address takes to report at the old server
# again. The unmodified agent runs against the development server in the end-to-end sandbox;
# the server moves it to
#   unresolvable  a name that resolves nowhere (in the registration answer), or
#   dropped       192.0.2.1 in a peer namespace of our own whose replies go nowhere, so that a
#                 connect times out (in the record, as the node is approved);
# the move is taken as the moment the state file names the dead address, and the figure is the
# time from there to the next node request the old server answers (its request log), or none
# within the window.
#
#   bench/move_back.sh [unresolvable|dropped] [SECONDS]    as root; window default 600
#
# AGENT_BINARY, TOOLS_DIR and SOURCE_DIR default to this tree's build/normal. To compare two
# versions, build both and run the script once with each AGENT_BINARY.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
AGENT_BINARY=${AGENT_BINARY:-$SOURCE_DIR/build/normal/vellamor-agent}
TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
export SOURCE_DIR AGENT_BINARY TOOLS_DIR
source "$SOURCE_DIR/tests/e2e/lib/sandbox.sh"
sandbox_reexec "$@"
KIND=${1:-unresolvable}
WINDOW=${2:-600}

sandbox_setup
sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
case $KIND in
  unresolvable)
    DEAD=vellamor-gone.invalid:443
    sandbox_start_devserver --request-log "$SB/requests.log" --approve-after -1 --api "$DEAD"
    sandbox_write_config info
    sandbox_start_agent_piped
    ;;
  dropped)
    ip netns add peer
    ip link add mv0 type veth peer name mv1
    ip link set mv1 netns peer
    ip addr add 192.0.2.254/24 dev mv0
    ip link set mv0 up
    ip netns exec peer ip addr add 192.0.2.1/24 dev mv1
    ip netns exec peer ip link set mv1 up
    ip netns exec peer ip route add blackhole 192.0.2.254/32
    DEAD=192.0.2.1:443
    sandbox_start_devserver --request-log "$SB/requests.log" --approve-after -1
    sandbox_write_config info
    sandbox_start_agent_piped
    sandbox_poll 40 test -s "$SB/data/uuid" || sandbox_fail "no UUID"
    sandbox_poll 40 bash -c "grep -q ' PUT 201 ' '$SB/requests.log'" || sandbox_fail "no registration"
    uuid=$(cat "$SB/data/uuid")
    sandbox_devserver POST "/admin/node/$uuid" "{\"api\":\"$DEAD\"}" > /dev/null
    sandbox_devserver POST "/admin/approve/$uuid" '' > /dev/null
    ;;
  *)
    echo "usage: $0 [unresolvable|dropped] [SECONDS]" >&2
    exit 2
    ;;
esac

moved_to_dead() { grep -qF "\"api\": \"$DEAD\"" "$SB/data/state.json" 2>/dev/null; }
sandbox_poll 120 moved_to_dead || sandbox_fail "no move to $DEAD"
moved=$(date +%s%3N)
back_at_old() { awk -v t="$moved" '$1 >= t { found = 1 } END { exit !found }' "$SB/requests.log"; }
if sandbox_poll "$WINDOW" back_at_old; then
  back=$(awk -v t="$moved" '$1 >= t { print $1; exit }' "$SB/requests.log")
  echo "move_back $KIND: requests at the old server again $(((back - moved) / 1000)).$(((back - moved) % 1000 / 100)) s after the move"
else
  echo "move_back $KIND: no request at the old server in $WINDOW s after the move"
fi
