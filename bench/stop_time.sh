#!/usr/bin/env bash
# How long a stop takes, from SIGTERM to the agent's exit, with the unmodified agent in the
# end-to-end sandbox, at four moments:
#   startup   convert never ends (a stand-in that ignores TERM and has left a child in a session
#             of its own and a job in a group of its own; the agent's own limit for convert is
#             180 s)
#   exchange  the server has taken the registration and never answers it (the agent's limit
#             for an exchange is 60 s)
#   viewer    the node waits for approval, between cycles, and fbi has left a viewer running in a
#             session of its own that ends on TERM
#   stubborn  the same with a viewer that ignores TERM
# Each moment is reached by its event (the stand-in's pid files, the server's count of PUTs),
# then TERM goes to the agent alone, as `kill` or systemd's KillMode=mixed sends it. Also counted:
# the stand-in's processes still running after the agent has gone (they are then killed), and
# the viewers that were sent TERM before they ended.
#
#   bench/stop_time.sh [RUNS]    as root; RUNS per moment (default 5)
#
# AGENT_BINARY (e.g. a build of an older tree), TOOLS_DIR and SOURCE_DIR default to this tree's
# build/normal.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
AGENT_BINARY=${AGENT_BINARY:-$SOURCE_DIR/build/normal/vellamor-agent}
TOOLS_DIR=${TOOLS_DIR:-$SOURCE_DIR/build/normal/tools}
export SOURCE_DIR AGENT_BINARY TOOLS_DIR
source "$SOURCE_DIR/tests/e2e/lib/sandbox.sh"

if [ "${1:-}" != one ]; then
  runs=${1:-5}
  echo "agent: $AGENT_BINARY"
  for moment in ${STOP_MOMENTS:-startup exchange viewer stubborn}; do
    times=()
    left=0
    termed=0
    for ((i = 0; i < runs; i++)); do
      result=$(bash "$0" one "$moment") || { echo "$moment: run failed: $result"; exit 1; }
      read -r ms n t <<< "$result"
      times+=("$ms")
      left=$((left + n))
      termed=$((termed + t))
    done
    python3 - "$moment" "$left" "$termed" "${times[@]}" << 'PY'
import statistics, sys
moment, left, termed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ms = sorted(int(t) for t in sys.argv[4:])
told = f"; viewers sent TERM: {termed}" if moment in ("viewer", "stubborn") else ""
print(f"{moment}: {len(ms)} stops, median {ms and statistics.median(ms) / 1000:.3f} s, "
      f"min {ms[0] / 1000:.3f} s, max {ms[-1] / 1000:.3f} s; processes left behind: {left}{told}")
PY
  done
  exit 0
fi

# One measurement in a sandbox of its own; prints "<milliseconds> <processes left> <viewers sent TERM>".
sandbox_reexec "$@"
MOMENT=$2
sandbox_setup
mkdir -p "$SB/pids"
sandbox_start_service_manager vistrel.service,stunnel4.service,udp2tcp.service,wg-quick@meridane.service

reached() {  # all the files exist
  local f
  for f; do test -s "$f" || return 1; done
}
puts() {
  sandbox_devserver GET /admin/stats | python3 -c 'import json,sys; print(json.load(sys.stdin)["requests"]["PUT"])'
}
put_seen() { [ "$(puts)" -ge 1 ]; }

case $MOMENT in
  startup)
    rm -f "$SB/bin/convert"
    cat > "$SB/bin/convert" << SH
#!/bin/bash
trap '' TERM
setsid bash -c 'echo \$\$ > "$SB/pids/setsid"; exec sleep 4801' &
set -m
bash -c 'echo \$\$ > "$SB/pids/job"; exec sleep 4802' &
set +m
echo \$\$ > "$SB/pids/main"
exec sleep 4803
SH
    chmod +x "$SB/bin/convert"
    sandbox_start_devserver --approve-after -1
    sandbox_write_config info
    sandbox_start_agent
    sandbox_poll 120 reached "$SB/pids/setsid" "$SB/pids/job" "$SB/pids/main" ||
      sandbox_fail "convert did not start"
    ;;
  exchange)
    printf '\x89PNG\r\n\x1a\nstand-in' > "$SB/data/uuid.png"
    sandbox_start_devserver --approve-after -1 --mode '{"PUT":{"answer":"silent"}}'
    sandbox_write_config info
    sandbox_start_agent
    sandbox_poll 60 put_seen || sandbox_fail "no registration"
    ;;
  viewer | stubborn)
    # fbi leaves a viewer in a session of its own; it notes a TERM before it ends, or ignores it.
    if [ "$MOMENT" = viewer ]; then
      on_term="echo term > \"$SB/viewer.term\"; exit 0"
    else
      on_term="echo term > \"$SB/viewer.term\""
    fi
    rm -f "$SB/bin/fbi"
    cat > "$SB/bin/fbi" << SH
#!/bin/bash
setsid bash -c 'trap '\''$on_term'\'' TERM; echo \$\$ > "$SB/pids/viewer"; while :; do sleep 0.05; done' &
SH
    chmod +x "$SB/bin/fbi"
    printf '\x89PNG\r\n\x1a\nstand-in' > "$SB/data/uuid.png"
    sandbox_start_devserver --approve-after -1
    sandbox_write_config info
    sandbox_start_agent
    sandbox_poll 60 reached "$SB/pids/viewer" || sandbox_fail "no viewer"
    sandbox_poll 60 put_seen || sandbox_fail "no registration"
    # Between cycles: the registration's answer is in and nothing else is in flight.
    sandbox_wait_log 'msg="Node still wait for approve"' 60
    ;;
  *) sandbox_fail "unknown moment $MOMENT" ;;
esac

t0=$(date +%s%N)
kill -TERM "$AGENT_PID"
wait "$AGENT_PID"
t1=$(date +%s%N)
left=0
for f in "$SB"/pids/*; do
  [ -f "$f" ] || continue
  pid=$(cat "$f")
  if ps -o stat= -p "$pid" | grep -qv Z; then
    left=$((left + 1))
    kill -KILL "$pid"
  fi
done
termed=0
[ -s "$SB/viewer.term" ] && termed=1
echo "$(((t1 - t0) / 1000000)) $left $termed"
