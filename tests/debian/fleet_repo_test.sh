#!/usr/bin/env bash
# scripts/fleet-repo against apt: packages of the three architectures (small stand-ins made with
# dpkg-deb) go into canary, a promotion copies them to stable, and apt, run on its own private
# state, reads each suite through signed-by with the repository's keyring: a device on stable
# sees a release only once it is promoted, a device on canary at once, on every architecture.
# A repository signed by another key, or changed after signing, is refused. Last, the upgrade
# guard's pin (debian/upgrade-guard's hold_back) as apt takes it: exactly the held version is
# never a candidate, a later release is. The signing key is made for the run.
#   tests/debian/fleet_repo_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
T=$(mktemp -d /tmp/vellamor-fleet-repo.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
export GNUPGHOME=$T/gnupg
mkdir -m 0700 "$GNUPGHOME"

failures=0 checks=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}
fails() { ! "$@" > "$T/out" 2>&1; }  # command...: fails, its words in $T/out

key() {  # name: makes a signing key, prints its fingerprint
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1 <$1@vellamor.invalid>" ed25519 sign never 2> /dev/null
  gpg --batch --with-colons --list-secret-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}
KEY=$(key fleet)
OTHER=$(key other)
repo() { FLEET_REPO_KEY=$KEY "$SOURCE_DIR/scripts/fleet-repo" "$T/repo" "$@"; }

deb() {  # version, arch: a stand-in vellamor-agent package; prints its path
  local d=$T/debs/$2-$1
  mkdir -p "$d/DEBIAN" "$d/usr/share/doc/vellamor-agent"
  echo "$1 $2" > "$d/usr/share/doc/vellamor-agent/stand-in"
  printf 'Package: vellamor-agent\nVersion: %s\nArchitecture: %s\nSection: net\nPriority: optional\nMaintainer: T <t@vellamor.invalid>\nDescription: stand-in\n' \
    "$1" "$2" > "$d/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$d" "$T/debs/vellamor-agent_$1_$2.deb" > /dev/null
  echo "$T/debs/vellamor-agent_$1_$2.deb"
}
ARCHES=(amd64 arm64 armhf)
debs_of() { local a; for a in "${ARCHES[@]}"; do deb "$1" "$a"; done; }

# A device's apt with its own state: the suite it follows, its architecture, what it has
# installed (dpkg's status), the keyring it trusts.
device() {  # name, suite, arch, [keyring]
  local d=$T/device-$1
  rm -rf "$d"
  mkdir -p "$d/etc/apt/preferences.d" "$d/etc/apt/apt.conf.d" "$d/var/lib/apt/lists/partial" \
    "$d/var/cache/apt/archives/partial" "$d/var/lib/dpkg"
  touch "$d/var/lib/dpkg/status"
  echo "deb [signed-by=${4:-$T/repo/public/vellamor-fleet.gpg}] file:$T/repo/public $2 main" > "$d/etc/apt/sources.list"
  cat > "$d/apt.conf" <<CONF
Dir "$d/";
Dir::State::status "$d/var/lib/dpkg/status";
APT::Architecture "$3";
APT::Architectures { "$3"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
Debug::NoLocking "true";
CONF
}
device_apt() { local n=$1; shift; APT_CONFIG=$T/device-$n/apt.conf "$@"; }
update() { device_apt "$1" apt-get -q update > "$T/update-$1.log" 2>&1; }
candidate() {  # device: apt's candidate, (none) when it knows no such package
  local c
  c=$(device_apt "$1" apt-cache policy vellamor-agent | sed -n 's/^ *Candidate: //p')
  echo "${c:-(none)}"
}
mark_installed() {  # device, version: dpkg's status says it is installed
  printf 'Package: vellamor-agent\nStatus: install ok installed\nVersion: %s\nArchitecture: %s\nMaintainer: T <t@vellamor.invalid>\nDescription: stand-in\n\n' \
    "$2" "$(device_apt "$1" apt-config shell A APT::Architecture | sed -E "s/^A='(.*)'$/\1/")" \
    > "$T/device-$1/var/lib/dpkg/status"
}

# ------------------------------------------------------------------------------ the repository
mapfile -t first < <(debs_of 2.0.2-3)
check "add: the three architectures of 2.0.2-3 into canary" repo add "${first[@]}"
check "the public keyring is there" test -s "$T/repo/public/vellamor-fleet.gpg"
check "reprepro's own files stay out of what is served" test ! -e "$T/repo/public/conf" -a ! -e "$T/repo/public/db"
check "both suites are signed by the key (gpgv with the keyring): canary" \
  gpgv --keyring "$T/repo/public/vellamor-fleet.gpg" "$T/repo/public/dists/canary/InRelease"
check "stable too, empty as it is" \
  gpgv --keyring "$T/repo/public/vellamor-fleet.gpg" "$T/repo/public/dists/stable/InRelease"
check "one add, one release: mixed versions are refused" fails repo add "$(deb 2.0.2-4 amd64)" "$(deb 2.0.2-3 arm64)"
check "saying so" grep -q "one release at a time" "$T/out"
check "not a vellamor-agent package: refused" fails repo add "$SOURCE_DIR/debian/changelog"
check "without FLEET_REPO_KEY: refused" fails env -u FLEET_REPO_KEY "$SOURCE_DIR/scripts/fleet-repo" "$T/repo" add "${first[@]}"
check "promoting a version canary does not hold: refused" fails repo promote 2.0.2-9
check "saying which it holds" grep -q "canary holds vellamor-agent 2.0.2-3" "$T/out"

for arch in "${ARCHES[@]}"; do
  device "stable-$arch" stable "$arch"
  device "canary-$arch" canary "$arch"
  update "stable-$arch" && update "canary-$arch" || fail "apt-get update ($arch): $(cat "$T/update-stable-$arch.log")"
  check "$arch: canary devices see 2.0.2-3" test "$(candidate "canary-$arch")" = 2.0.2-3
  check "$arch: stable devices do not, before the promotion" test "$(candidate "stable-$arch")" = "(none)"
done
check "promote: 2.0.2-3 into stable" repo promote 2.0.2-3
mapfile -t second < <(debs_of 2.0.2-4)
check "add 2.0.2-4 into canary" repo add "${second[@]}"
for arch in "${ARCHES[@]}"; do
  update "stable-$arch" && update "canary-$arch" || fail "apt-get update ($arch)"
  check "$arch: stable devices see the promoted 2.0.2-3" test "$(candidate "stable-$arch")" = 2.0.2-3
  check "$arch: canary devices 2.0.2-4" test "$(candidate "canary-$arch")" = 2.0.2-4
done
repo list > "$T/list"
check "list: canary 2.0.2-4, stable 2.0.2-3, every architecture" \
  test "$(grep -c '^canary .* 2\.0\.2-4$' "$T/list")/$(grep -c '^stable .* 2\.0\.2-3$' "$T/list")" = 3/3
check "promote without a version: what canary holds" repo promote
update stable-armhf
check "stable devices then see 2.0.2-4" test "$(candidate stable-armhf)" = 2.0.2-4

# Without packages named: the newest of each architecture where scripts/package leaves them,
# in the tree the script lies in (here a copy with stand-ins in its build folders).
mkdir -p "$T/tree/scripts" "$T/tree/build/package" "$T/tree/build/package-arm64" "$T/tree/build/package-armhf"
cp "$SOURCE_DIR/scripts/fleet-repo" "$T/tree/scripts/"
native=$(dpkg --print-architecture)
for arch in "${ARCHES[@]}"; do
  out=$T/tree/build/package-$arch
  [ "$arch" = "$native" ] && out=$T/tree/build/package
  cp "$(deb 2.0.2-6 "$arch")" "$out/"
done
check "add without packages: the three scripts/package built" \
  env FLEET_REPO_KEY="$KEY" "$T/tree/scripts/fleet-repo" "$T/repo-built" add
check "canary holds 2.0.2-6 for the three" \
  test "$("$T/tree/scripts/fleet-repo" "$T/repo-built" list | grep -c '^canary .* 2\.0\.2-6$')" = 3
rm "$T/tree/build/package-armhf/"*.deb
check "one architecture missing: refused" fails env FLEET_REPO_KEY="$KEY" "$T/tree/scripts/fleet-repo" "$T/repo-built" add
check "saying how to build it" grep -q "no armhf package in .*: build it with scripts/package armhf" "$T/out"

# ------------------------------------------------------------------------------ apt's checks
device wrong-key stable amd64 "$T/other.gpg"
gpg --batch --export "$OTHER" > "$T/other.gpg"
check "a device trusting another key refuses the repository" fails update wrong-key
check "apt says the signature is not trusted" grep -qE "NO_PUBKEY|not signed|signature" "$T/update-wrong-key.log"
check "and sees no package" test "$(candidate wrong-key)" = "(none)"
device tampered stable amd64
sed -i 's/^Version: .*/Version: 9.9.9-9/' "$T/repo/public/dists/stable/main/binary-amd64/Packages"
rm -f "$T/repo/public/dists/stable/main/binary-amd64/Packages."*
check "an index changed after signing is refused" fails update tampered
check "and its version never offered" test "$(candidate tampered)" != 9.9.9-9

# ------------------------------------------------------------------------------ the guard's pin
# hold_back from the upgrade guard, as a rollback writes it, against apt's policy.
export GUARD_FUNCTIONS_ONLY=1 GUARD_PIN=$T/device-canary-amd64/etc/apt/preferences.d/vellamor-agent
# shellcheck source=../../debian/upgrade-guard
. "$SOURCE_DIR/debian/upgrade-guard"
[ "$PIN" = "$GUARD_PIN" ] || { echo "FAIL: the guard's pin is not the test's: $PIN" >&2; exit 1; }
mark_installed canary-amd64 2.0.2-3
update canary-amd64
check "before: 2.0.2-4 is the canary device's candidate" test "$(candidate canary-amd64)" = 2.0.2-4
check "hold_back 2.0.2-4" hold_back 2.0.2-4 "2.0.2-4 failed after the upgrade from 2.0.2-3"
check "held back, apt keeps the installed 2.0.2-3" test "$(candidate canary-amd64)" = 2.0.2-3
check "apt's policy shows 2.0.2-4 at -1" \
  grep -qE '^ +2\.0\.2-4 -1$' <(device_apt canary-amd64 apt-cache policy vellamor-agent)
check "hold_back again: one stanza" hold_back 2.0.2-4 again
check "one stanza" test "$(grep -c '^Pin: version 2.0.2-4$' "$PIN")" = 1
mapfile -t third < <(debs_of 2.0.2-5)
repo add "${third[@]}" > /dev/null
update canary-amd64
check "a later release, 2.0.2-5, is the candidate again" test "$(candidate canary-amd64)" = 2.0.2-5
check "hold_back 2.0.2-5 too: two stanzas" hold_back 2.0.2-5 "2.0.2-5 failed"
check "both held back: apt keeps 2.0.2-3" test "$(candidate canary-amd64)" = 2.0.2-3
check "the pin names each, with why" \
  test "$(grep -c '^Explanation: vellamor-agent-guard, .* UTC: ' "$PIN")/$(grep -c '^Pin-Priority: -1$' "$PIN")" = 2/2

echo "fleet repository: $checks checks, $failures failed"
[ "$failures" = 0 ]
