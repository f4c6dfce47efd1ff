#!/usr/bin/env bash
# Package versions as scripts/package computes them (scripts/package-version), in a temporary
# clone of this repository: a tree at a release's tag gets the release's version; a changed
# tree, a later commit, a new unreleased entry get snapshot versions that apt (dpkg
# --compare-versions) takes as upgrades over the release and as older than the next one; a clone
# without the tag, a shallow one and an exported tree get a version and a warning, never a
# failure. Then the build's view (cmake/build_info.cmake): the same values, rewritten only when
# they change, "unknown" outside git.
#   tests/debian/package_version_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VERSION_OF=$SOURCE_DIR/scripts/package-version
T=$(mktemp -d /tmp/vellamor-version.XXXXXX)
trap 'rm -rf "$T"' EXIT

failures=0 checks=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}
newer() { dpkg --compare-versions "$2" gt "$1"; }  # older, newer: apt takes newer as an upgrade
# The version and what the script said on standard error.
version_of() {  # tree
  "$VERSION_OF" "$1" 2> "$T/stderr"
}
warned() { grep -q "WARNING: .*$1" "$T/stderr"; }
quiet() { [ ! -s "$T/stderr" ]; }
# The forms lintian accepts: at most two dots in the revision, file names of at most 80 characters
# for the longest architecture name.
lintian_clean() {  # version
  local revision=${1##*-} name="vellamor-agent_${1}_kfreebsd-amd64.buildinfo"
  [ "$(tr -cd . <<< "$revision" | wc -c)" -le 2 ] && [ ${#name} -le 80 ]
}
snapshot_of() {  # version, base, commit: the snapshot form after BASE for COMMIT
  [[ $1 =~ ^${2//./\\.}~git[0-9]{12}\.${3:0:7}(\+[0-9a-f]{6})?$ ]]
}

git clone -q "$SOURCE_DIR" "$T/clone" || { echo "FAIL: git clone" >&2; exit 1; }
cd "$T/clone" || exit 1
git config user.email test@vellamor.invalid
git config user.name test
git tag -l | xargs -r git tag -d > /dev/null
top=$(dpkg-parsechangelog -S Version)
upstream=${top%-*}
revision_number=${top##*-}
release=$upstream-$((revision_number + 1))
next=$upstream-$((revision_number + 2))

# ------------------------------------------------------------------------------ a release
# The top entry released and tagged: the release commit builds the release's version.
sed -i "1s/^vellamor-agent ([^)]*) [^;]*;/vellamor-agent ($release) bookworm;/" debian/changelog
git commit -qam "Release $release"
git tag -a "debian/$release" -m "release $release"
release_commit=$(git rev-parse HEAD)
v=$(version_of .)
check "the tag's tree builds $release (got $v)" test "$v" = "$release"
check "and says nothing about it" quiet
check "revision of the tag: the commit's 12 digits" test "$("$VERSION_OF" --revision .)" = "${release_commit:0:12}"
check "--both: version and revision" test "$("$VERSION_OF" --both .)" = "$release"$'\n'"${release_commit:0:12}"

# ------------------------------------------------------------------------------ changes
# name | what is done to the tree (shell) | dirty: whether it counts as a change
echo '/ignored-*' >> .git/info/exclude
versions=()
while IFS='|' read -r name action dirty; do
  [ -n "$name" ] || continue
  git reset -q --hard "$release_commit"
  git clean -qfdx
  eval "$action"
  v=$(version_of .)
  r=$("$VERSION_OF" --revision .)
  if [ "$dirty" = yes ]; then
    check "$name: a snapshot after $release with the changes' digest (got $v)" \
      snapshot_of "$v" "$next" "$release_commit"
    check "$name: not the tag's version" test "$v" != "$release"
    check "$name: the digest is there" grep -qE '\+[0-9a-f]{6}$' <<< "$v"
    check "$name: apt takes it as an upgrade over $release" newer "$release" "$v"
    check "$name: and as older than the next release $next" newer "$v" "$next"
    check "$name: revision ${release_commit:0:12}-dirty (got $r)" test "$r" = "${release_commit:0:12}-dirty"
    versions+=("$v")
  else
    check "$name: still $release (got $v)" test "$v" = "$release"
  fi
  check "$name: a form lintian takes ($v)" lintian_clean "$v"
done <<'CASES'
an edited tracked file|echo '// changed' >> src/cmd/agent/main.cpp|yes
another edit of the same file|echo '// changed otherwise' >> src/cmd/agent/main.cpp|yes
a staged edit|echo '// staged' >> src/cmd/agent/main.cpp; git add src/cmd/agent/main.cpp|yes
a deleted tracked file|git rm -q --cached README.md; rm README.md|yes
a new file git does not ignore|echo new > new-file.txt|yes
a new file git ignores|echo ignored > ignored-file.txt|no
a file touched, its content unchanged|touch src/cmd/agent/main.cpp|no
CASES
check "two different changes, two versions: ${versions[*]}" \
  test "$(printf '%s\n' "${versions[@]}" | sort -u | wc -l)" = "${#versions[@]}"

# ------------------------------------------------------------------------------ later commits
git reset -q --hard "$release_commit"
git clean -qfdx
echo '// later' >> src/cmd/agent/main.cpp
dirty=$(version_of .)
git commit -qam "A change after the release"
later=$(git rev-parse HEAD)
v=$(version_of .)
check "a commit after the release: a snapshot after $release (got $v)" snapshot_of "$v" "$next" "$later"
check "without a digest" grep -qvE '\+[0-9a-f]{6}$' <<< "$v"
check "apt takes it as an upgrade over $release" newer "$release" "$v"
check "not the version of the same change before it was committed ($dirty)" test "$v" != "$dirty"
echo '// more' >> src/cmd/agent/main.cpp
check "that commit's changed tree sorts after the commit" newer "$v" "$(version_of .)"
git checkout -q src/cmd/agent/main.cpp
# A commit a minute later sorts later.
GIT_COMMITTER_DATE="@$(($(git show -s --format=%ct HEAD) + 60)) +0000" git commit -q --allow-empty -m "A minute later"
check "a commit a minute later sorts later" newer "$v" "$(version_of .)"
after=$(version_of .)

# An unreleased entry for the next revision: snapshots of it, still between the two releases.
sed -i "1i vellamor-agent ($next) UNRELEASED; urgency=medium\n\n  * Work.\n\n -- T <t@vellamor.invalid>  $(date -R)\n" debian/changelog
GIT_COMMITTER_DATE="@$(($(git show -s --format=%ct HEAD) + 60)) +0000" git commit -qam "Start $next"
started=$(git rev-parse HEAD)
v=$(version_of .)
check "an unreleased $next on top: a snapshot of $next (got $v)" snapshot_of "$v" "$next" "$(git rev-parse HEAD)"
check "after $release" newer "$release" "$v"
check "after the snapshots before it" newer "$after" "$v"
check "before $next itself" newer "$v" "$next"
check "said without warnings" quiet

# ------------------------------------------------------------------------------ no tag
git reset -q --hard "$later"
git tag -d "debian/$release" > /dev/null
v=$(version_of .)
check "no tag, a later commit: a snapshot (got $v)" snapshot_of "$v" "$next" "$later"
check "with a warning naming the tag" warned "no tag debian/$release"
git checkout -q "$release_commit"
v=$(version_of .)
check "no tag, the commit that last changed the changelog: $release (got $v)" test "$v" = "$release"
check "with a warning" warned "no tag debian/$release"
git clone -q --depth 1 --no-tags "file://$T/clone" "$T/shallow" 2> /dev/null
v=$(version_of "$T/shallow")
check "a shallow clone without tags: a snapshot, never the release (got $v)" \
  snapshot_of "$v" "$next" "$release_commit"
check "with a warning" warned "shallow clone"
mkdir "$T/exported"
git archive "$release_commit" | tar -x -m -C "$T/exported"
v=$(version_of "$T/exported")
check "an exported tree: the changelog's $release (got $v)" test "$v" = "$release"
check "with a warning" warned "not a git work tree"
check "its revision: unknown" test "$("$VERSION_OF" --revision "$T/exported")" = unknown
mkdir "$T/exported-unreleased"
git archive "$started" | tar -x -m -C "$T/exported-unreleased"
v=$(version_of "$T/exported-unreleased")
check "an exported tree of the unreleased $next: $next~exported (got $v)" test "$v" = "$next~exported"
check "with a warning" warned "not a git work tree"
check "after $release, before the snapshots of $next" newer "$release" "$v"
check "before the snapshots of $next" newer "$v" "$next~git000000000000.0000000"

# ------------------------------------------------------------------------------ the build copy
git checkout -q "$later"
mkdir "$T/copy"
git archive "$later" | tar -x -m -C "$T/copy"
before=$(cat debian/changelog)
snapshot=$(version_of .)
"$VERSION_OF" --stamp "$T/copy" "$snapshot" 1a2b3c4d5e6f-dirty
check "the copy's changelog names $snapshot on top" \
  test "$(dpkg-parsechangelog -l "$T/copy/debian/changelog" -S Version)" = "$snapshot"
check "the entry after it is the tree's own" \
  test "$(dpkg-parsechangelog -l "$T/copy/debian/changelog" -o 1 -c 1 -S Version)" = "$release"
check "the copy's debian/source-revision" test "$(cat "$T/copy/debian/source-revision")" = 1a2b3c4d5e6f-dirty
check "the tracked changelog is untouched" test "$(cat debian/changelog)" = "$before"
"$VERSION_OF" --stamp "$T/copy" "$snapshot" 1a2b3c4d5e6f-dirty
check "stamped twice, one entry" test "$(grep -c "^vellamor-agent ($snapshot)" "$T/copy/debian/changelog")" = 1

# ------------------------------------------------------------------------------ the build's view
info() {  # out, source dir, [package version, source revision]
  cmake -DOUT="$1" -DSOURCE_DIR="$2" -DPACKAGE_VERSION="${3:-}" -DSOURCE_REVISION="${4:-}" \
    -P "$SOURCE_DIR/cmake/build_info.cmake"
}
holds() { grep -qxF "const char* const kPackageVersion = \"$2\";" "$1" && grep -qxF "const char* const kSourceRevision = \"$3\";" "$1"; }
git checkout -q "$later"
echo '// built' >> src/cmd/agent/main.cpp
info "$T/info.cpp" "$T/clone"
check "a plain build of a changed tree: the package version and revision scripts/package gives" \
  holds "$T/info.cpp" "$(version_of .)" "$("$VERSION_OF" --revision .)"
touch -d '2000-01-01' "$T/info.cpp"
info "$T/info.cpp" "$T/clone"
check "built again unchanged: the file is not rewritten" test "$(stat -c %Y "$T/info.cpp")" = "$(date -d 2000-01-01 +%s)"
git checkout -q src/cmd/agent/main.cpp
info "$T/info.cpp" "$T/clone"
check "the change undone: rewritten with the commit's values" \
  holds "$T/info.cpp" "$(version_of .)" "${later:0:12}"
info "$T/info.cpp" "$T/exported"
check "outside git: unknown, both" holds "$T/info.cpp" unknown unknown
info "$T/info.cpp" "$T/exported" 2.0.2-3 0123456789ab
check "given by the package build: taken as they are" holds "$T/info.cpp" 2.0.2-3 0123456789ab
info "$T/info.cpp" "$T/exported" '2.0.2"; int x = "' '0123"'
check "a value that does not fit a version or a revision: unknown" holds "$T/info.cpp" unknown unknown

echo "package versions: $checks checks, $failures failed"
[ "$failures" = 0 ]
