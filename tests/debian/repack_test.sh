#!/usr/bin/env bash
# vl_repack (debian/maintscript-lib.sh), which keeps the release an upgrade replaces, against
# real dpkg: a stand-in package with what ours has and more (a unit under /lib, which merged /usr
# makes a link, a program, a link, a configuration file, maintainer scripts, templates) is
# installed into a private root with dpkg --root; the rebuilt package must hold the same files,
# modes, links, control fields and scripts, and install again into a fresh root. A changed
# configuration file is taken as it is, a deleted one left out; a missing file fails it.
#   tests/debian/repack_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
T=$(mktemp -d /tmp/vellamor-repack.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
# shellcheck source=../../debian/maintscript-lib.sh
. "$SOURCE_DIR/debian/maintscript-lib.sh"

failures=0 checks=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}

# A root as Debian 12 lays it out (merged /usr), with dpkg's database and nothing installed.
new_root() {  # dir
  mkdir -p "$1/usr/lib" "$1/usr/bin" "$1/etc" "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" \
    "$1/var/lib/dpkg/triggers"
  ln -s usr/lib "$1/lib"
  ln -s usr/bin "$1/bin"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
}
dpkg_in() { local r=$1; shift; dpkg --root="$r" --force-script-chrootless --force-depends --log=/dev/null "$@" > "$T/dpkg.log" 2>&1; }

P=$T/pkg
mkdir -p "$P/DEBIAN" "$P/lib/systemd/system" "$P/usr/bin" "$P/etc/stand-in" "$P/usr/share/doc/stand-in"
printf '[Service]\nExecStart=/usr/bin/stand-in\n' > "$P/lib/systemd/system/stand-in.service"
printf '#!/bin/sh\necho stand-in\n' > "$P/usr/bin/stand-in"
chmod 0755 "$P/usr/bin/stand-in"
ln -s stand-in "$P/usr/bin/stand-in-link"
echo 'setting = 1' > "$P/etc/stand-in/stand-in.conf"
chmod 0640 "$P/etc/stand-in/stand-in.conf"
echo 'read me' > "$P/usr/share/doc/stand-in/README"
echo /etc/stand-in/stand-in.conf > "$P/DEBIAN/conffiles"
cat > "$P/DEBIAN/control" <<'CONTROL'
Package: stand-in
Version: 2.0.2-2
Architecture: all
Maintainer: T <t@vellamor.invalid>
Installed-Size: 12
Depends: dpkg
Section: net
Priority: optional
Description: stand-in for the agent's package
 Two lines,
 .
 and a paragraph.
CONTROL
for s in preinst postinst prerm postrm config; do
  printf '#!/bin/sh\n# %s of the stand-in\nexit 0\n' "$s" > "$P/DEBIAN/$s"
  chmod 0755 "$P/DEBIAN/$s"
done
printf 'Template: stand-in/question\nType: string\nDescription: a question\n' > "$P/DEBIAN/templates"
dpkg-deb --root-owner-group -b "$P" "$T/original.deb" > /dev/null

R=$T/root
new_root "$R"
dpkg_in "$R" -i "$T/original.deb" || { cat "$T/dpkg.log"; echo "FAIL: dpkg could not install the stand-in" >&2; exit 1; }

files() { dpkg-deb -c "$1" | awk '{ $4 = $5 = ""; if ($1 ~ /^d/) $3 = ""; print }' | sort; }
fields() { dpkg-deb -f "$1" | sed -n 's/^\([^ :]*\):.*/\1/p' | sort; }
same_fields() {  # deb, deb
  local f
  [ "$(fields "$1")" = "$(fields "$2")" ] || return 1
  for f in $(fields "$1"); do
    [ "$(dpkg-deb -f "$1" "$f")" = "$(dpkg-deb -f "$2" "$f")" ] || { echo "field $f differs" >&2; return 1; }
  done
}
control_files() {  # deb, dir
  mkdir -p "$2"
  dpkg-deb -e "$1" "$2"
  rm -f "$2/control"
}

check "vl_repack rebuilds the installed package" vl_repack stand-in "$T/kept.deb" "$R"
check "the same files, modes, owners, sizes and link targets, /lib a directory as in the package" \
  test "$(files "$T/original.deb")" = "$(files "$T/kept.deb")"
check "the same control fields" same_fields "$T/original.deb" "$T/kept.deb"
control_files "$T/original.deb" "$T/control-original"
control_files "$T/kept.deb" "$T/control-kept"
check "md5sums as dpkg recorded them" \
  test "$(sort "$T/control-kept/md5sums")" = "$(cd "$P" && find etc lib usr -type f -exec md5sum {} + | sort)"
rm -f "$T/control-kept/md5sums"
check "the same maintainer scripts, modes, templates and conffiles" \
  diff -r "$T/control-original" "$T/control-kept"
check "nothing left beside it" test "$(ls -A "$T" | grep -c '^\.repack\|\.new$')" = 0
echo 'setting = 2 (an operator edit)' > "$R/etc/stand-in/stand-in.conf"
check "rebuilt again" vl_repack stand-in "$T/kept.deb" "$R"
check "with the configuration file as the operator left it" \
  test "$(dpkg-deb --fsys-tarfile "$T/kept.deb" | tar -xOf - ./etc/stand-in/stand-in.conf)" = 'setting = 2 (an operator edit)'


R2=$T/root2
new_root "$R2"
check "the rebuilt package installs into a fresh root" dpkg_in "$R2" -i "$T/kept.deb"
tree() { (cd "$1" && find etc usr -printf '%p %y %m %l\n' | sort); }
check "leaving the same files there" test "$(tree "$R")" = "$(tree "$R2")"

rm "$R/etc/stand-in/stand-in.conf"
check "with the configuration file deleted: rebuilt all the same" vl_repack stand-in "$T/kept2.deb" "$R"
check "without it" test -z "$(dpkg-deb -c "$T/kept2.deb" | grep stand-in.conf)"
check "and without its conffiles entry" test -z "$(dpkg-deb -I "$T/kept2.deb" conffiles 2> /dev/null)"

rm "$R/usr/bin/stand-in"
check "a missing program: refused" eval '! vl_repack stand-in "$T/kept3.deb" "$R" 2> "$T/err"'
check "naming it" grep -q "/usr/bin/stand-in of stand-in is missing" "$T/err"
check "and leaving no package" test ! -e "$T/kept3.deb" -a ! -e "$T/kept3.deb.new"
check "an unknown package: refused" eval '! vl_repack no-such-package "$T/kept4.deb" "$R" 2> /dev/null'

echo "repack: $checks checks, $failures failed"
[ "$failures" = 0 ]
