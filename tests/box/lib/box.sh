# A booted Debian root: systemd as PID 1 in new pid, mount, network, uts, ipc and cgroup
# namespaces, on an overlay of a cached root so the cache stays clean. Sourced by box_test.sh,
# which runs in a private mount and network namespace of its own.
#
# box_mount RUNDIR LOWER   mounts RUNDIR/root, an overlay over LOWER; sets BOX_ROOT
# box_boot                 boots it; sets BOX_PID
# box_exec CMD...          runs CMD in the box (its root, namespaces and cgroup)
# box_stop                 halts systemd, kills what is left, removes the box's cgroups

BOX_INIT=$(dirname "${BASH_SOURCE[0]}")/box-init.sh
# The box's cgroups live below one of their own, made for the run and removed after it.
BOX_CGROUP_PARENT=/sys/fs/cgroup/unified
[ -f /sys/fs/cgroup/cgroup.controllers ] && BOX_CGROUP_PARENT=/sys/fs/cgroup

box_mount() {  # rundir, lower root
  BOX_RUN=$1
  local lower=$2
  mkdir -p "$BOX_RUN"/{root,upper,work}
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$BOX_RUN/upper,workdir=$BOX_RUN/work" "$BOX_RUN/root" || return 1
  BOX_ROOT=$BOX_RUN/root
}

box_boot() {
  BOX_CGROUP=$BOX_CGROUP_PARENT/vellamor-box.$$
  mkdir "$BOX_CGROUP"
  # The subshell moves itself into the box's cgroup first, so that cgroup becomes the root of
  # the box's cgroup namespace.
  (
    echo "$BASHPID" > "$BOX_CGROUP/cgroup.procs"
    exec unshare --pid --fork --mount --net --uts --ipc --cgroup --propagation private \
      -- bash "$BOX_INIT" "$BOX_ROOT"
  ) > "$BOX_RUN/console.log" 2>&1 &
  BOX_UNSHARE_PID=$!
  local i
  BOX_PID=
  for ((i = 0; i < 100; i++)); do
    BOX_PID=$(cat "/proc/$BOX_UNSHARE_PID/task/$BOX_UNSHARE_PID/children" 2>/dev/null | awk '{print $1}')
    [ -n "$BOX_PID" ] && break
    sleep 0.1
  done
  [ -n "$BOX_PID" ] || { echo "box did not start" >&2; return 1; }
  # Booted when the manager answers and no start job is left.
  local state
  for ((i = 0; i < 600; i++)); do
    state=$(box_exec systemctl is-system-running 2>/dev/null || true)
    case $state in running|degraded) return 0 ;; esac
    sleep 0.1
  done
  echo "box did not finish booting (state: ${state:-none})" >&2
  tail -n 30 "$BOX_RUN/console.log" >&2
  return 1
}

box_exec() {
  nsenter -t "$BOX_PID" -m -u -i -n -p -C -r -w -- /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive "$@"
}

# A host program (curl, ip) in the box's network namespace only.
box_net() { nsenter -t "$BOX_PID" -n -- "$@"; }

box_stop() {
  [ -n "${BOX_UNSHARE_PID:-}" ] || return 0
  if kill -0 "$BOX_UNSHARE_PID" 2>/dev/null; then
    # SIGRTMIN+4: poweroff; in a container systemd stops its units and exits.
    [ -n "${BOX_PID:-}" ] && kill -s RTMIN+4 "$BOX_PID" 2>/dev/null
    local i
    for ((i = 0; i < 200; i++)); do
      kill -0 "$BOX_UNSHARE_PID" 2>/dev/null || break
      sleep 0.1
    done
    # Killing PID 1 of the box ends every process in its pid namespace.
    [ -n "${BOX_PID:-}" ] && kill -KILL "$BOX_PID" 2>/dev/null
  fi
  wait "$BOX_UNSHARE_PID" 2>/dev/null
  BOX_UNSHARE_PID=
  if [ -n "${BOX_CGROUP:-}" ] && [ -d "$BOX_CGROUP" ]; then
    # Deepest first; a cgroup can be removed once it has no processes and no children.
    local i
    for ((i = 0; i < 50; i++)); do
      find "$BOX_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$BOX_CGROUP" ] || break
      sleep 0.1
    done
    [ -d "$BOX_CGROUP" ] && echo "box: could not remove $BOX_CGROUP" >&2
  fi
  [ -n "${BOX_RUN:-}" ] && mountpoint -q "$BOX_RUN/root" && umount "$BOX_RUN/root"
  return 0
}
