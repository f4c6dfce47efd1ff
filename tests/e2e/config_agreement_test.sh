#!/usr/bin/env bash
# The check and a start agree on every configuration file: the unmodified agent, once as
# --check-config FILE and once as a start, over the fuzzer's seed corpus and mutations of
# packaging/agent.ini (paths pointed at missing, foreign, open and held directories, lines broken,
# the file itself a FIFO, a device, too large). Each file runs chrooted in a fresh tmpfs root of
# its own, inside private mount, PID and network namespaces (see lib/config_agreement.py).
# CONFIG_AGREEMENT_MUTATIONS sets the number of mutations (default 300; more for a longer run).
set -uo pipefail
if [ "${1:-}" = --inside ]; then
  # Everything is mounted on a tmpfs of this namespace: it all goes with the namespace.
  mount -t tmpfs -o mode=0700 tmpfs "$2" || exit 1
  exec python3 "$(dirname "$0")/lib/config_agreement.py" "$AGENT_BINARY" "$SOURCE_DIR" "$2" \
    "${CONFIG_AGREEMENT_MUTATIONS:-300}"
fi
[ -x "$AGENT_BINARY" ] || { echo "no agent binary at $AGENT_BINARY" >&2; exit 1; }
work=$(mktemp -d /tmp/vellamor-agreement.XXXXXX)
unshare --net --mount --pid --fork --mount-proc --propagation private -- bash "$0" --inside "$work"
rc=$?
# The namespace and its mounts are gone: only the empty mount point is left.
rmdir "$work"
[ "$rc" = 0 ] && echo "config agreement: the check and a start agree on every file"
exit "$rc"
