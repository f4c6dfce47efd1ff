#!/usr/bin/env bash
# How long an ACTIVATED node runs with another node's tunnel files after a move (the node's
# identity restored beside psk.txt and meridane.conf of another device, as an image taken from
# another device has them): the unmodified agent is brought to ACTIVATED in the end-to-end
# sandbox and stopped, another node's psk.txt line and WireGuard key are put in place, and the
# time from the agent's start until psk.txt holds this node's line again is measured (polled
# every 10 ms), with meridane.conf's key checked at the same moment.
#
#   bench/identity_after_move.sh [LIMIT]    as root; gives up after LIMIT seconds (default 120)
#
# AGENT_BINARY, TOOLS_DIR and SOURCE_DIR default to this tree's build/normal. To compare two
# versions, run the script once with each AGENT_BINARY.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
AGENT_BINARY=${AGENT_BINARY:-$SOURCE_DIR/build/normal/vellamor-agent}
TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
export SOURCE_DIR AGENT_BINARY TOOLS_DIR
source "$SOURCE_DIR/tests/e2e/lib/sandbox.sh"
sandbox_reexec "$@"
LIMIT=${1:-120}

sandbox_setup
sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service
sandbox_start_devserver --approve-after 0
sandbox_write_config info
sandbox_start_agent
sandbox_wait_status 6 120
sandbox_wait_log 'msg="vistrel: Config' 60
sandbox_stop_agent 40

own_line="$(cat "$SB/data/uuid"):$(tr -d '\n' < "$SB/data/token" | sha256sum | cut -d' ' -f1)"
own_key=$(tr -d '\n' < "$SB/wg/privatekey")
printf '0190a5e4-7c2b-7def-8a3b-ba9876543210:%064d\n' 0 > "$SB/stunnel/psk.txt"
chown stunnel4: "$SB/stunnel/psk.txt"
sed -i "s#^PrivateKey = .*#PrivateKey = $(wg genkey)#" "$SB/wg/meridane.conf"

start=$(date +%s%N)
sandbox_start_agent
right=""
while (($(date +%s%N) - start < LIMIT * 1000000000)); do
  if [ "$(cat "$SB/stunnel/psk.txt" 2>/dev/null)" = "$own_line" ]; then
    right=$(date +%s%N)
    break
  fi
  sleep 0.01
done
key_right=no
grep -qxF "PrivateKey = $own_key" "$SB/wg/meridane.conf" && key_right=yes
sandbox_stop_agent 40
if [ -z "$right" ]; then
  echo "psk.txt still another node's after ${LIMIT} s (meridane.conf with the node's key: $key_right)"
else
  echo "psk.txt right $(((right - start) / 1000000)) ms after the start (meridane.conf with the node's key: $key_right)"
fi
