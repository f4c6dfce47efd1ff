# The box's Debian root, cached outside the work tree between runs:
#   $BOX_CACHE/base      debootstrap minbase with systemd, dbus and iproute2
#   $BOX_CACHE/deps-KEY  base plus the package's dependencies and the box's own extras,
#                        KEY naming those package lists, so a changed list builds a new one
# Each is built in a temporary folder beside it and renamed when complete, so an interrupted
# build is never taken for a finished one. Runs never write into these folders.

BOX_CACHE=${BOX_CACHE:-/var/cache/vellamor-box}
BOX_SUITE=bookworm
# Programs the box needs beside the package: userspace WireGuard for wg-quick.
BOX_EXTRAS="wireguard-go"

box_say() { printf '%s box: %s\n' "$(date +%T)" "$*"; }

# The Debian archive the host itself uses (suite, and its security archive).
box_mirror() {  # release
  apt-get indextargets --format '$(SITE) $(RELEASE)' 2>/dev/null |
    awk -v r="$1" '$2 == r { print $1; exit }'
}

# Runs a command chrooted into ROOT with /proc and /dev, in a private mount namespace, with
# service starts refused (nothing may start from a maintainer script before the box boots).
box_chroot_apt() {  # root, command...
  local root=$1; shift
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"' bash "$root" "$@"
  local rc=$?
  rm -f "$root/usr/sbin/policy-rc.d"
  : > "$root/etc/resolv.conf"
  return $rc
}

box_build_base() {
  local dir=$BOX_CACHE/base mirror tmp
  [ -d "$dir" ] && return 0
  mirror=$(box_mirror "$BOX_SUITE")
  [ -n "$mirror" ] || { echo "no $BOX_SUITE archive in the host's apt sources" >&2; return 1; }
  mkdir -p "$BOX_CACHE"
  tmp=$(mktemp -d "$BOX_CACHE/base.tmp.XXXXXX")
  box_say "building the Debian root with debootstrap from $mirror (once)"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2 \
       "$BOX_SUITE" "$tmp" "$mirror" > "$tmp.log" 2>&1; then
    tail -n 30 "$tmp.log" >&2
    rm -rf "$tmp" "$tmp.log"
    return 1
  fi
  # The root's apt sources: the same archives as the host (security and updates included).
  local security
  security=$(box_mirror "$BOX_SUITE-security")
  {
    echo "deb $mirror $BOX_SUITE main"
    echo "deb $mirror $BOX_SUITE-updates main"
    [ -n "$security" ] && echo "deb $security $BOX_SUITE-security main"
  } > "$tmp/etc/apt/sources.list"
  rm -f "$tmp.log"
  mv "$tmp" "$dir"
}

# What the package asks of the archive, one item a line: its Depends, then its Recommends.
box_package_needs() {  # deb
  { dpkg-deb -f "$1" Depends; dpkg-deb -f "$1" Recommends; } | sed '/^$/d'
}

# Prints the deps root for the package, building it when missing.
box_build_deps() {  # deb
  local deb=$1 needs key dir tmp
  box_build_base >&2 || return 1
  needs=$(box_package_needs "$deb")
  key=$(printf '%s\n%s\n' "$needs" "$BOX_EXTRAS" | sha256sum | cut -c1-16)
  dir=$BOX_CACHE/deps-$key
  if [ ! -d "$dir" ]; then
    box_say "installing the package's dependencies into a copy of the root (once per list)" >&2
    tmp=$(mktemp -d "$BOX_CACHE/deps.tmp.XXXXXX")
    cp -a "$BOX_CACHE/base/." "$tmp/"
    local args=()
    while IFS= read -r line; do args+=("$line"); done <<< "$needs"
    if ! box_chroot_apt "$tmp" sh -c 'apt-get -qq update &&
           apt-get -y -qq --no-install-recommends satisfy "$@" &&
           apt-get -y -qq --no-install-recommends install '"$BOX_EXTRAS"' &&
           apt-get clean' sh "${args[@]}" > "$tmp.log" 2>&1; then
      tail -n 30 "$tmp.log" >&2
      rm -rf "$tmp" "$tmp.log"
      return 1
    fi
    rm -f "$tmp.log"
    # One deps root at a time: older lists are of no further use.
    find "$BOX_CACHE" -maxdepth 1 -name 'deps-*' -type d -exec rm -rf {} +
    mv "$tmp" "$dir"
  fi
  echo "$dir"
}

# The previous release, for the rollback step: built once per machine from git history into
#   $BOX_CACHE/previous-COMMIT/vellamor-agent_VERSION_ARCH.deb
# COMMIT is that release's tree: its tag (debian/VERSION), or without the tag the parent of the
# commit whose changelog first names a newer version. Prints the package's path; returns 2 when
# this clone lacks that history (a shallow clone, an exported tree), 1 when the build fails.
BOX_PREVIOUS_VERSION=2.0.2-2

box_previous_commit() {
  local c v seen=""
  git -C "$SOURCE_DIR" rev-parse --git-dir > /dev/null 2>&1 || return 1
  git -C "$SOURCE_DIR" rev-parse -q --verify "refs/tags/debian/${BOX_PREVIOUS_VERSION//\~/_}^{commit}" && return 0
  while read -r c; do
    v=$(git -C "$SOURCE_DIR" show "$c:debian/changelog" 2>/dev/null | sed -nE '1s/^vellamor-agent \(([^)]+)\).*/\1/p')
    if [ "$v" = "$BOX_PREVIOUS_VERSION" ]; then
      seen=1
    elif [ -n "$seen" ]; then
      git -C "$SOURCE_DIR" rev-parse --verify -q "$c^" && return 0
      return 1
    fi
  done < <(git -C "$SOURCE_DIR" log --reverse --format=%H -- debian/changelog)
  return 1
}

# Installs what a source tree's Build-Depends names and the host lacks.
box_build_depends() {  # debian/control
  local deps
  deps=$(awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
              on && /^[ \t]/ { print; next } { on = 0 }' "$1" | grep -v '^[[:space:]]*#' | tr -d '\n')
  [ -n "$deps" ] || return 1
  dpkg-checkbuilddeps "$1" 2>/dev/null && return 0
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 satisfy -y -qq \
    --no-install-recommends "$deps"
}

box_previous_deb() {
  local commit dir deb tmp arch
  commit=$(box_previous_commit) || return 2
  arch=$(dpkg --print-architecture)
  dir=$BOX_CACHE/previous-$commit
  deb=$dir/vellamor-agent_${BOX_PREVIOUS_VERSION}_$arch.deb
  if [ ! -f "$deb" ]; then
    box_say "building vellamor-agent $BOX_PREVIOUS_VERSION from commit ${commit:0:12} (once)" >&2
    mkdir -p "$BOX_CACHE"
    tmp=$(mktemp -d "$BOX_CACHE/previous.tmp.XXXXXX")
    mkdir "$tmp/src"
    if ! { git -C "$SOURCE_DIR" archive "$commit" | tar -x -C "$tmp/src" &&
           box_build_depends "$tmp/src/debian/control" &&
           (cd "$tmp/src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-2} nocheck" \
              dpkg-buildpackage -us -uc -b) ; } > "$tmp.log" 2>&1 ||
       [ ! -f "$tmp/$(basename "$deb")" ]; then
      tail -n 30 "$tmp.log" >&2
      rm -rf "$tmp" "$tmp.log"
      return 1
    fi
    mkdir -p "$tmp/out"
    mv "$tmp/$(basename "$deb")" "$tmp/out/"
    rm -rf "$tmp/src" "$tmp.log"
    rm -rf "$dir"
    mv "$tmp/out" "$dir"
    rm -rf "$tmp"
  fi
  echo "$deb"
}

# Releases after the package under test, for the upgrade guard's steps, built once per tree into
#   $BOX_CACHE/releases-KEY/vellamor-agent_BASE+zboxN_ARCH.deb
# BASE is the package's version without the digest of uncommitted changes, and +zbox sorts above
# any such digest: each release sorts above the package and above the one before. KEY is the
# digest of what goes into the package (src, packaging, debian, cmake and the build's files), of
# BASE and of the recipes below, so that a change to the tests or the documents builds nothing.
#   +zbox1  built from the tree with its agent exiting 1 at every start
#   +zbox2  built from the tree with its agent ready but never reaching a server: every request
#           goes to a proxy on a closed local port
#   +zbox3  the package under test itself under the next version: a good release after those
#           (made again at every run, in seconds)
# The two builds run in one fixed folder, one run at a time, so that the compiler cache (when
# CCACHE_DIR is set, as scripts/test sets it) knows every path. Prints the three paths, one a
# line.
box_release_patch() {  # tree, n: the broken agent's change to its main()
  local main=$1/src/cmd/agent/main.cpp line
  case $2 in
  1) line='  if (argc == 2 \&\& argv[1][0] != 0x2d) return 1;  // box: every start fails' ;;
  2) line='  setenv("https_proxy", "http://127.0.0.1:9", 1); setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1); unsetenv("no_proxy"); unsetenv("NO_PROXY");  // box: no request reaches a server' ;;
  esac
  sed -i -e '1i #include <cstdlib>' -e "/^int main(int argc, char\*\* argv) {\$/a\\
$line" "$main" && grep -q 'box: ' "$main"
}

box_release_debs() {  # deb under test
  local deb=$1 base arch key dir tmp n build revision good
  base=$(dpkg-deb -f "$deb" Version | sed 's/+[0-9a-f]\{6\}$//')
  arch=$(dpkg-deb -f "$deb" Architecture)
  key=$({
    cd "$SOURCE_DIR" &&
      git ls-files -z --cached --others --exclude-standard -- src packaging debian cmake \
        CMakeLists.txt scripts/package-version |
      while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done | sort -z | xargs -0 sha256sum
    echo "$base"
    declare -f box_release_patch box_release_debs
  } | sha256sum | cut -c1-16)
  dir=$BOX_CACHE/releases-$key
  if [ ! -f "$dir/vellamor-agent_${base}+zbox2_$arch.deb" ]; then
    mkdir -p "$BOX_CACHE"
    exec 8> "$BOX_CACHE/releases.lock"
    flock 8
    tmp=$(mktemp -d "$BOX_CACHE/releases.tmp.XXXXXX")
    revision=$("$SOURCE_DIR/scripts/package-version" --revision "$SOURCE_DIR" 2> /dev/null)
    build=$BOX_CACHE/releases.build
    for n in 1 2; do
      box_say "building vellamor-agent $base+zbox$n, a broken release for the upgrade guard (once per tree)" >&2
      rm -rf "$build"
      mkdir -p "$build/src"
      (cd "$SOURCE_DIR" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$build/src"
      if ! { box_release_patch "$build/src" "$n" &&
             "$SOURCE_DIR/scripts/package-version" --stamp "$build/src" "$base+zbox$n" "$revision+box$n" &&
             (cd "$build/src" && export CCACHE_BASEDIR=$build/src &&
              if [ -n "${CCACHE_DIR:-}" ]; then
                export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
              fi &&
              DEB_BUILD_OPTIONS="parallel=${JOBS:-2} nocheck" dpkg-buildpackage -us -uc -b) ; } \
           > "$tmp/build-$n.log" 2>&1; then
        tail -n 30 "$tmp/build-$n.log" >&2
        rm -rf "$tmp" "$build"
        exec 8>&-
        return 1
      fi
      mv "$build/vellamor-agent_${base}+zbox${n}_$arch.deb" "$tmp/"
    done
    rm -rf "$build" "$tmp"/build-*.log
    rm -rf "$dir"
    mv "$tmp" "$dir"
    # Older trees' releases are of no further use.
    find "$BOX_CACHE" -maxdepth 1 -name 'releases-*' -type d -mtime +1 -exec rm -rf {} +
    exec 8>&-
  fi
  # The good one: the package itself, its version raised.
  good=$dir/vellamor-agent_${base}+zbox3_$arch.deb
  tmp=$(mktemp -d "$BOX_CACHE/releases.tmp.XXXXXX")
  dpkg-deb -R "$deb" "$tmp/good" &&
    sed -i "s/^Version: .*/Version: $base+zbox3/" "$tmp/good/DEBIAN/control" &&
    dpkg-deb --root-owner-group -b "$tmp/good" "$tmp/good.deb" > /dev/null &&
    mv -f "$tmp/good.deb" "$good" || { rm -rf "$tmp"; return 1; }
  rm -rf "$tmp"
  for n in 1 2 3; do echo "$dir/vellamor-agent_${base}+zbox${n}_$arch.deb"; done
}
