# shellcheck shell=bash
# The box's steps 11a to 11e, sourced by box_test.sh after step 11 (the node ACTIVATED and
# reporting, the package under test installed again over the previous release): the upgrade
# guard and the fleet's repository, as the README's "Releases" has them.
#   11a  the upgrade from the previous release proved itself; that release was kept
#   11b  the fleet's repository: a node on stable gets a release only once it is promoted
#   11c  a release whose agent exits 1 at start: rolled back, held back, the node reports again
#   11d  a release whose agent is ready but never reaches its server: the same, after the proof time
#   11e  a good release after them goes through
# The releases after this one are $BOX_RELEASES (tests/box/lib/root.sh box_release_debs). Each
# upgrade is an unattended "apt-get upgrade" from the repository, as a fleet's timer runs it.

GUARD=vellamor-agent-guard.service
GUARD_DIR=/var/lib/vellamor-agent
PIN=/etc/apt/preferences.d/vellamor-agent
FLEET_LIST=/etc/apt/sources.list.d/vellamor-fleet.list
KEYRING=/etc/apt/keyrings/vellamor-fleet.gpg
REPO=$RUN/fleet-repo
REPO_URL=http://$CENTRAL_NAME:8080/
read -r RELEASE_EXITS RELEASE_SILENT RELEASE_GOOD <<< "$BOX_RELEASES"
THIS_VERSION=$(dpkg-deb -f "$BOX_DEB" Version)

guard_text() { unit_prop "$GUARD" StatusText; }
guard_log() { box_exec journalctl -u "$GUARD" -o cat --no-pager 2> /dev/null; }
# The guard's WARN lines, by the priority journald took from them.
guard_warnings() { box_exec journalctl -u "$GUARD" -p warning..warning -o cat --no-pager 2> /dev/null; }
installed() { in_box dpkg-query -W -f='${Version} ${Status}' vellamor-agent; }
# A run of the guard other than BEFORE that has ended (active, exited: its verdict given).
guard_done() {  # invocation before
  local inv
  inv=$(unit_prop "$GUARD" InvocationID)
  [ -n "$inv" ] && [ "$inv" != "$1" ] && [ "$(unit_prop "$GUARD" SubState)" != running ] &&
    [ "$(unit_prop "$GUARD" ActiveState)" != activating ]
}
wait_verdict() {  # invocation before, timeout seconds
  poll "$2" guard_done "$1" || fail "no verdict of the upgrade guard within $2 s (status: $(guard_text))"
  ok "the guard's status: $(guard_text)"
}
# Unix time of the first journal line of the guard's last run holding TEXT.
guard_line_at() {  # text
  box_exec journalctl -u "$GUARD" _SYSTEMD_INVOCATION_ID="$(unit_prop "$GUARD" InvocationID)" \
    -o short-unix --no-pager 2> /dev/null | grep -m 1 -F -- "$1" | cut -d' ' -f1 | cut -d. -f1
}
# apt on a device whose source is the fleet's repository alone: the box reaches no Debian mirror,
# and the root's lists of the Debian archive (kept, not read here) are newer than what it has.
device_apt() {  # apt-get or apt-cache, arguments...
  local tool=$1; shift
  box_exec "$tool" -o Dir::Etc::SourceList="${SOURCES:-$FLEET_LIST}" -o Dir::Etc::SourceParts=/nonexistent \
    -o APT::Get::List-Cleanup=0 "$@"
}
fleet_apt_update() {
  device_apt apt-get -q update > "$RUN/apt-update.log" 2>&1 || { cat "$RUN/apt-update.log"; fail "apt-get update"; }
}
fleet() { FLEET_REPO_KEY=$FLEET_KEY GNUPGHOME=$RUN/gnupg "$SOURCE_DIR/scripts/fleet-repo" "$REPO" "$@" > "$RUN/fleet-repo.log" 2>&1 ||
  { cat "$RUN/fleet-repo.log"; fail "scripts/fleet-repo $*"; }; }
# What apt would do on its next unattended run.
apt_next_run() { device_apt apt-get -s -o Debug::NoLocking=1 upgrade 2> /dev/null | grep -E '^[0-9]+ upgraded'; }
nothing_to_do() { grep -q '^0 upgraded, 0 newly installed' <<< "$(apt_next_run)"; }
# The agent's current run has a report the server accepted, and since when the node is back.
reported_now() { reported; }
# An unattended upgrade from the repository; ARGS go to apt-get. Sets upgrade_began, upgrade_ended.
fleet_upgrade() {  # apt-get options...
  fleet_apt_update
  upgrade_began=$(date +%s)
  device_apt apt-get -y -q "$@" upgrade < /dev/null > "$RUN/upgrade.log" 2>&1 ||
    { tail -n 30 "$RUN/upgrade.log"; fail "apt-get upgrade (see $RUN/upgrade.log)"; }
  upgrade_ended=$(date +%s)
}
# A broken release promoted, installed, rolled back to THIS_VERSION, held back, and the node back.
rolled_back() {  # release, reason words, timeout, apt-get options...
  local release=$1 words=$2 timeout=$3 version inv rolled back_at
  shift 3
  version=$(dpkg-deb -f "$release" Version)
  fleet add "$release"
  fleet_apt_update
  expect "promoted to canary only, $version is not taken by a node on stable" nothing_to_do
  fleet promote "$version"
  ok "promoted: $(tail -n 1 "$RUN/fleet-repo.log")"
  inv=$(unit_prop "$GUARD" InvocationID)
  fleet_upgrade "$@"
  ok "apt-get upgrade installed $version in $((upgrade_ended - upgrade_began)) s: $(grep -m 1 '^[0-9]* upgraded' "$RUN/upgrade.log")"
  wait_verdict "$inv" "$timeout"
  rolled=$(guard_line_at "Rolled back to vellamor-agent $THIS_VERSION")
  expect "rolled back $((rolled - upgrade_began)) s after the upgrade began: $THIS_VERSION installed and configured" \
    test -n "$rolled" -a "$(installed)" = "$THIS_VERSION install ok installed"
  expect "the reason: $words" grep -qF "$words" <<< "$(guard_text)"
  expect "the status says so: rolled back to $THIS_VERSION, $version held back" \
    names "$(guard_text)" "rolled back to $THIS_VERSION" "$version held back"
  expect "the journal says so at WARN: why, and the rollback" \
    names "$(guard_warnings)" "vellamor-agent $version did not prove itself: $words" "Rolled back to vellamor-agent $THIS_VERSION"
  guard_warnings | tail -n 2 | sed 's/^/    /' | cut -c1-200
  poll 60 reported_now || fail "the node did not report again within 60 s of the rollback"
  back_at=$(date +%s)
  ok "figure: $version upgrade to rollback $((rolled - upgrade_began)) s, upgrade to a report again $((back_at - upgrade_began)) s"
  expect "APT holds $version back: priority -1 in $PIN" \
    grep -qxF "Pin: version $version" "$BOX_ROOT$PIN"
  policy=$(device_apt apt-cache policy vellamor-agent)
  sed 's/^/    /' <<< "$policy"
  expect "apt-cache policy: $version at -1, candidate $THIS_VERSION" \
    grep -qE "^ +Candidate: ${THIS_VERSION//+/\\+}$" <<< "$policy"
  expect "apt's next run: $(apt_next_run)" nothing_to_do
}

# ------------------------------------------------------------------------------ step 11a
step 11a "the upgrade from the previous release proved itself, and kept that release on the device"
if [ -z "${BOX_PREV_DEB:-}" ]; then
  echo "box: WARNING: SKIPPED: no previous release, no upgrade to judge" >&2
  skipped+=("11a (the upgrade from the previous release): no git history of it")
else
  wait_verdict none 120
  expect "it proved itself: ready and reporting again" grep -qF "$THIS_VERSION proved itself" <<< "$(guard_text)"
  expect "the journal says so, at INFO, and nothing at WARN" \
    test -n "$(guard_log | grep -F "vellamor-agent $THIS_VERSION proved itself")" -a -z "$(guard_warnings)"
  record=$(cat "$BOX_ROOT$GUARD_DIR/last-upgrade")
  sed 's/^/    last-upgrade: /' <<< "$record"
  expect "its record: from $prev_version, a node that reported before" \
    names "$record" "from=$prev_version" "report=yes"
  kept=$BOX_ROOT$GUARD_DIR/previous/vellamor-agent_${prev_version}_$(dpkg-deb -f "$BOX_PREV_DEB" Architecture).deb
  expect "$prev_version kept in $GUARD_DIR/previous: $(ls "$BOX_ROOT$GUARD_DIR/previous" | tr '\n' ' ')" \
    test -f "$kept" -a "$(ls "$BOX_ROOT$GUARD_DIR/previous" | wc -l)" = 1
  # The rebuilt package against the one built from the tag: the same files with the same modes,
  # owners, sizes and link targets, the same control fields and maintainer scripts.
  files() { dpkg-deb -c "$1" | awk '{ $4 = $5 = ""; print }'; }
  expect "its files are those of the package built from the tag" cmp -s <(files "$BOX_PREV_DEB") <(files "$kept")
  dpkg-deb -e "$BOX_PREV_DEB" "$RUN/control-tag"
  dpkg-deb -e "$kept" "$RUN/control-kept"
  same_control() {  # every field of the package's, in whatever order dpkg keeps them
    local f
    [ "$(dpkg-deb -f "$BOX_PREV_DEB" | sed -n 's/^\([^ :]*\):.*/\1/p' | sort)" = \
      "$(dpkg-deb -f "$kept" | sed -n 's/^\([^ :]*\):.*/\1/p' | sort)" ] || return 1
    for f in $(dpkg-deb -f "$BOX_PREV_DEB" | sed -n 's/^\([^ :]*\):.*/\1/p'); do
      [ "$(dpkg-deb -f "$BOX_PREV_DEB" "$f")" = "$(dpkg-deb -f "$kept" "$f")" ] || { echo "field $f differs" >&2; return 1; }
    done
  }
  expect "its control fields are the package's" same_control
  expect "its maintainer scripts, templates and md5sums are the package's" \
    diff -r -x control "$RUN/control-tag" "$RUN/control-kept"
  version_line=$(in_box vellamor-agent --version)
  expect "vellamor-agent --version: $version_line" \
    grep -qE "^vellamor-agent 2\.0\.2 \(package ${THIS_VERSION//+/\\+}, source ([0-9a-f]{12}(-dirty)?|unknown)\)$" <<< "$version_line"
fi

# ------------------------------------------------------------------------------ step 11b
step 11b "the fleet's repository: a node on stable gets a release only once it is promoted"
mkdir -m 0700 "$RUN/gnupg"
# The operator's signing key, made for this run only.
GNUPGHOME=$RUN/gnupg gpg --batch --quiet --passphrase '' \
  --quick-gen-key "vellamor fleet box <fleet-box@vellamor.invalid>" ed25519 sign never 2> /dev/null ||
  fail "gpg: making the repository's key"
FLEET_KEY=$(GNUPGHOME=$RUN/gnupg gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
if [ -n "${BOX_PREV_DEB:-}" ]; then
  fleet add "$BOX_PREV_DEB"
  fleet promote "$prev_version"
fi
fleet add "$BOX_DEB"
[ -n "${BOX_PREV_DEB:-}" ] || fleet promote "$THIS_VERSION"
sed 's/^/    /' <(FLEET_REPO_KEY=$FLEET_KEY "$SOURCE_DIR/scripts/fleet-repo" "$REPO" list)
python3 -m http.server 8080 --bind "$CENTRAL_ADDR" --directory "$REPO/public" > "$C/repo-http.log" 2>&1 &
central_pids+=($!)
poll 10 central_listening 8080 || fail "the repository's web server"
# README (Releases): the device image carries the keyring; the suite is its place in the rollout.
install -D -m 0644 "$REPO/public/vellamor-fleet.gpg" "$BOX_ROOT$KEYRING"
echo "deb [signed-by=$KEYRING] $REPO_URL stable main" > "$BOX_ROOT$FLEET_LIST"
fleet_apt_update
signed_index_taken() {
  grep -qF " ${REPO_URL%/} stable InRelease" "$RUN/apt-update.log" && ! grep -qE '^(W|E):' "$RUN/apt-update.log"
}
expect "apt-get update took the repository's signed index with the keyring, without a warning" signed_index_taken
if [ -n "${BOX_PREV_DEB:-}" ]; then
  inv=$(unit_prop "$UNIT" InvocationID)
  # README (Releases): back by hand to the release stable holds.
  device_apt apt-get install -y -q --allow-downgrades -o Dpkg::Options::=--force-confold \
    "vellamor-agent=$prev_version" < /dev/null > "$RUN/by-hand.log" 2>&1 ||
    { tail -n 20 "$RUN/by-hand.log"; fail "apt-get install vellamor-agent=$prev_version"; }
  expect "by hand from stable back to $prev_version: installed and configured" \
    test "$(installed)" = "$prev_version install ok installed"
  poll 60 reported_now || fail "$prev_version did not report within 60 s"
  ok "its agent reports"
  fleet_upgrade
  expect "with $THIS_VERSION in canary only, apt-get upgrade leaves $prev_version" \
    test "$(installed)" = "$prev_version install ok installed"
  fleet promote "$THIS_VERSION"
  inv=$(unit_prop "$GUARD" InvocationID)
  fleet_upgrade
  expect "promoted to stable, apt-get upgrade takes $THIS_VERSION over $prev_version, the package built from the tag" \
    test "$(installed)" = "$THIS_VERSION install ok installed"
  wait_verdict "$inv" 120
  expect "it proved itself" grep -qF "$THIS_VERSION proved itself" <<< "$(guard_text)"
fi
expect "apt's next run: $(apt_next_run)" nothing_to_do
# APT's phased updates, which the README weighs against the two suites, as this box's apt takes
# them: a stand-in package installed at 1, its 2 in a flat repository at Phased-Update-Percentage 0.
phased=/var/cache/vellamor-phased
mkdir -p "$BOX_ROOT$phased/pool"
for v in 1 2; do
  mkdir -p "$RUN/phased-$v/DEBIAN"
  printf 'Package: vellamor-phased\nVersion: %s\nArchitecture: all\nMaintainer: T <t@vellamor.invalid>\nDescription: stand-in\n' \
    "$v" > "$RUN/phased-$v/DEBIAN/control"
done
dpkg-deb --root-owner-group -b "$RUN/phased-1" "$BOX_ROOT$phased/vellamor-phased_1_all.deb" > /dev/null
dpkg-deb --root-owner-group -b "$RUN/phased-2" "$BOX_ROOT$phased/pool/vellamor-phased_2_all.deb" > /dev/null
(cd "$BOX_ROOT$phased" && dpkg-scanpackages pool /dev/null 2> /dev/null |
  sed '/^Package:/a Phased-Update-Percentage: 0' > Packages)
echo "deb [trusted=yes] file:$phased ./" > "$BOX_ROOT$phased/list"
in_box dpkg -i "$phased/vellamor-phased_1_all.deb" > /dev/null 2>&1 || fail "dpkg -i the phased stand-in"
SOURCES=$phased/list device_apt apt-get -q update > /dev/null 2>&1 || fail "apt-get update of the phased stand-in"
phased_policy=$(SOURCES=$phased/list device_apt apt-cache policy vellamor-phased | grep -F 'phased')
phased_plan=$(SOURCES=$phased/list device_apt apt-get -s upgrade 2> /dev/null | grep -E '^[0-9]+ upgraded')
expect "APT's phased updates here: version 2 at 0 % is known (${phased_policy# *}) and held back: $phased_plan" \
  grep -q '0 upgraded.* 1 not upgraded' <<< "$phased_plan"
in_box dpkg --purge vellamor-phased > /dev/null 2>&1

# ------------------------------------------------------------------------------ step 11c
step 11c "a release whose agent exits 1 at start is rolled back, once apt has ended, and held back"
# The apt run goes on for a while after dpkg (a hook, as on a device that upgrades other
# packages too): the guard sees the failures at once but must wait for it.
apt_hook=50
rolled_back "$RELEASE_EXITS" "failed and was restarted 3 times" 150 -o "DPkg::Post-Invoke::=sleep $apt_hook"
rollback_dpkg=$(grep -E " (upgrade|downgrade) vellamor-agent:[a-z0-9]+ [^ ]+ ${THIS_VERSION//+/\\+}$" "$BOX_ROOT/var/log/dpkg.log" | tail -n 1 | cut -c1-19)
rollback_dpkg_at=$(in_box date -d "$rollback_dpkg" +%s)
expect "the rollback's dpkg run began ($rollback_dpkg) after the apt run that installed the release ended" \
  test -n "$rollback_dpkg" -a "$rollback_dpkg_at" -ge "$upgrade_ended"
decided=$(guard_line_at 'did not prove itself')
expect "the guard decided $((decided - upgrade_began)) s after the upgrade began, before that apt run ended ($((upgrade_ended - upgrade_began)) s)" \
  test "$decided" -lt "$upgrade_ended"
guard_log | grep -F 'Waited for the package manager' | sed 's/^/    /' | cut -c1-200

# ------------------------------------------------------------------------------ step 11d
step 11d "a release whose agent is ready but never reaches its server is rolled back after the proof time"
rolled_back "$RELEASE_SILENT" "was ready but did not report to its server within $BOX_PROOF_SECONDS s" \
  $((BOX_PROOF_SECONDS + 120))
expect "both broken releases held back" \
  test "$(grep -c '^Pin: version ' "$BOX_ROOT$PIN")" = 2

# ------------------------------------------------------------------------------ step 11e
step 11e "a good release after them goes through"
good=$(dpkg-deb -f "$RELEASE_GOOD" Version)
fleet add "$RELEASE_GOOD"
fleet promote "$good"
inv=$(unit_prop "$GUARD" InvocationID)
fleet_upgrade
expect "apt-get upgrade takes $good" test "$(installed)" = "$good install ok installed"
wait_verdict "$inv" 120
expect "it proved itself" grep -qF "$good proved itself" <<< "$(guard_text)"
expect "it stays: still $good, the broken ones still held back, apt's next run: $(apt_next_run)" \
  test "$(installed)" = "$good install ok installed" -a "$(grep -c '^Pin: version ' "$BOX_ROOT$PIN")" = 2
expect "nothing left to do for apt" nothing_to_do
