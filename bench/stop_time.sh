#!/usr/bin/env bash
# How long a stop takes, from SIGTERM to the agent's exit, with the unmodified agent in the
# end-to-end sandbox, at two moments:
#   startup   convert never ends (a stand-in that ignores TERM and has left a child in a session
#             of its own and a job in a group of its own; the agent's own limit for convert is
#             180 s)
#   exchange  the server has taken the registration and never answers it (the agent's limit
#             for an exchange is 60 s)
# Each moment is reached by its event (the stand-in's pid files, the server's count of PUTs),
# then TERM goes to the agent alone, as `kill` or systemd's KillMode=mixed sends it. Also counted:
# the stand-in's processes still running after the agent has gone (they are then killed).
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
  for moment in startup exchange; do
    times=()
    left=0
    for ((i = 0; i < runs; i++)); do
      result=$(bash "$0" one "$moment") || { echo "$moment: run failed: $result"; exit 1; }
      times+=("${result% *}")
      left=$((left + ${result#* }))
    done
    python3 - "$moment" "$left" "${times[@]}" << 'PY'
import statistics, sys
moment, left = sys.argv[1], int(sys.argv[2])
ms = sorted(int(t) for t in sys.argv[3:])
print(f"{moment}: {len(ms)} stops, median {statistics.median(ms) / 1000:.3f} s, "
      f"min {ms[0] / 1000:.3f} s, max {ms[-1] / 1000:.3f} s; processes left behind: {left}")
PY
  done
  exit 0
fi

# One measurement in a sandbox of its own; prints "<milliseconds> <processes left>".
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
echo "$(((t1 - t0) / 1000000)) $left"
