#!/usr/bin/env bash
# The package's questions as built (config and postinst with the shell library copied in, the
# templates as po2debconf makes them), answered through debconf's real programs: dpkg-reconfigure
# with the Teletype frontend, whose prompt shows no current value (as Readline's on a minimal
# image), and the postinst's configure as dpkg runs it on an install or upgrade. Each case
# checks what ends up in agent.ini. Enter must keep both values; "none" clears one.
# Each case runs in a private mount namespace with /etc, /var/lib, /var/cache (debconf's
# database) and /usr/share behind overlays, so nothing reaches the host. Needs root.
#   tests/debian/debconf_answers_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

if [ "${ANSWERS_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "debconf answers test: needs root" >&2; exit 1; }
  for tool in dpkg-reconfigure debconf-set-selections po2debconf; do
    command -v "$tool" > /dev/null || { echo "debconf answers test: needs $tool" >&2; exit 1; }
  done
  ANSWERS_TEST_INSIDE=1 SOURCE_DIR=$SOURCE_DIR exec unshare --mount --propagation private -- bash "$0" "$@"
fi

T=$(mktemp -d /tmp/vellamor-answers.XXXXXX)
places=(/usr/share /var/cache /var/lib /etc)
trap 'for m in "${places[@]}"; do mountpoint -q "$m" && umount -l "$m"; done; rm -rf "$T"' EXIT
CONFIG=/etc/vellamor/agent.ini
CA=/etc/vellamor/ca.pem
OLD=old.example.net:8443

# The control files as the package carries them.
mkdir -p "$T/info"
cp "$SOURCE_DIR/debian/config" "$T/info/vellamor-agent.config"
cp "$SOURCE_DIR/debian/postinst" "$T/info/vellamor-agent.postinst"
sh "$SOURCE_DIR/debian/include-maintscript-lib" "$SOURCE_DIR/debian/maintscript-lib.sh" \
  "$T/info/vellamor-agent.config" "$T/info/vellamor-agent.postinst" ||
  { echo "FAIL: could not build the maintainer scripts" >&2; exit 1; }
chmod 755 "$T/info/vellamor-agent.config" "$T/info/vellamor-agent.postinst"
po2debconf "$SOURCE_DIR/debian/templates" > "$T/info/vellamor-agent.templates" ||
  { echo "FAIL: po2debconf" >&2; exit 1; }

failures=0 checks=0 case_name=
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}

# A device with the package installed, and nothing of it in debconf's database (both
# dpkg-reconfigure and the postinst's frontend load the templates beside the scripts): overlays over /etc, /var/lib (dpkg's database), /var/cache and /usr/share.
# With a FILE (printf format), agent.ini holds it.
fresh() {  # case name, [agent.ini]
  case_name=$1
  local m i=0
  for m in "${places[@]}"; do mountpoint -q "$m" && umount -l "$m"; done
  rm -rf "$T/ov"
  for m in /etc /var/lib /var/cache /usr/share; do
    i=$((i + 1))
    mkdir -p "$T/ov/$i-upper" "$T/ov/$i-work"
    mount -t overlay overlay -o "lowerdir=$m,upperdir=$T/ov/$i-upper,workdir=$T/ov/$i-work" "$m"
  done
  rm -rf /etc/vellamor /usr/share/vellamor-agent
  install -D -m 0644 "$SOURCE_DIR/packaging/agent.ini" /usr/share/vellamor-agent/agent.ini
  mkdir -p /etc/vellamor
  echo ca > "$CA"
  if [ $# -gt 1 ]; then
    # shellcheck disable=SC2059 # the cases' formats
    printf "$2" > "$CONFIG"
  fi
  cp "$T/info/"* /var/lib/dpkg/info/
  # dpkg's database knows the package: one more paragraph in its status file, after a blank line.
  [ "$(tail -c 2 /var/lib/dpkg/status | od -An -tx1 | tr -d ' ')" = 0a0a ] || echo >> /var/lib/dpkg/status
  printf '%s\n' 'Package: vellamor-agent' 'Status: install ok installed' 'Priority: optional' \
    'Section: net' 'Maintainer: Vellamor Fleet Team <fleet@vellamor.invalid>' \
    "Architecture: $(dpkg --print-architecture)" 'Version: 2.0.2-2' 'Description: test' '' >> /var/lib/dpkg/status
}

# dpkg-reconfigure at a prompt that does not show the value: Teletype, reading the lines given.
reconfigure() {  # answer lines (printf format)
  # shellcheck disable=SC2059
  printf "$1" | env -u DEBIAN_HAS_FRONTEND -u DEBCONF_REDIR DEBIAN_FRONTEND=teletype \
    dpkg-reconfigure vellamor-agent > "$T/out" 2>&1
  local rc=$?
  check "dpkg-reconfigure exits 0 (got $rc: $(tail -c 300 "$T/out"))" test "$rc" = 0
}

# The postinst's configure as dpkg runs it (the config script first, under debconf's frontend).
configure() {  # frontend, version ('' for an install), answer lines (printf format)
  # shellcheck disable=SC2059
  printf "$3" | env -u DEBIAN_HAS_FRONTEND -u DEBCONF_REDIR DEBIAN_FRONTEND="$1" \
    /var/lib/dpkg/info/vellamor-agent.postinst configure "$2" > "$T/out" 2>&1
  local rc=$?
  check "postinst configure exits 0 (got $rc: $(tail -c 300 "$T/out"))" test "$rc" = 0
}

# The file's [api] lines, as "api = x|ca = y".
api_lines() { sed -n '/^\[api\]/,/^\[/p' "$CONFIG" | grep -E '^(api|ca) *=' | paste -sd'|'; }
lines_are() { check "agent.ini's [api] lines are '$(api_lines)', want '$1'" test "$(api_lines)" = "$1"; }
# The output on one line, as the frontend's text was before it wrapped it.
flat() { tr -s ' \n' '  ' < "$T/out"; }
said() { check "the output says: $1" grep -qF -- "$1" <(flat); }
said_times() {  # count, text
  local n
  n=$(flat | grep -oF -- "$2" | wc -l)
  check "the output says '$2' $1 times (got $n)" test "$n" = "$1"
}

WITH_BOTH="[api]\napi = $OLD\nmedia = m\n; ca = /path/to/ca.pem\nca = $CA\n\n[paths]\ndata = /var/lib/vellamor\n"

# ------------------------------------------------------------------------ dpkg-reconfigure
# name | answer lines (printf format) | [api] lines afterwards
while IFS='|' read -r name keys api ca; do
  case $name in '' | '#'*) continue ;; esac
  fresh "reconfigure: $name" "$WITH_BOTH"
  cp "$CONFIG" "$T/before"
  reconfigure "$keys"
  lines_are "$api|$ca"
  said "Current address: $OLD. An empty answer keeps it."
  said "Current bundle: $CA. An empty answer keeps it."
  if [ "$api|$ca" = "api = $OLD|ca = $CA" ]; then
    check "agent.ini is byte for byte as it was" cmp -s "$T/before" "$CONFIG"
  fi
done <<TABLE
Enter, Enter|\n\n|api = $OLD|ca = $CA
blanks only|  \t \n \n|api = $OLD|ca = $CA
the same values typed|$OLD\n$CA\n|api = $OLD|ca = $CA
a new address|new.example.net:1\n\n|api = new.example.net:1|ca = $CA
a new CA bundle|\n/etc/ssl/certs/ca-certificates.crt\n|api = $OLD|ca = /etc/ssl/certs/ca-certificates.crt
none clears the CA bundle|\nnone\n|api = $OLD|ca =
NONE with blanks clears the CA bundle|\n NONE \n|api = $OLD|ca =
none clears the address|none\n\n|api =|ca = $CA
both cleared|none\nnone\n|api =|ca =
TABLE

fresh "reconfigure: a bad address and a missing bundle are asked again, Enter then keeps" "$WITH_BOTH"
reconfigure 'not a host!\n\n/nowhere/ca.pem\n\n'
lines_are "api = $OLD|ca = $CA"
said '"not a host!" is not a server address the agent takes'
said '"/nowhere/ca.pem" is not the absolute path of an existing file.'
said_times 2 "Current address: $OLD. An empty answer keeps it."
said_times 2 "Current bundle: $CA. An empty answer keeps it."

fresh "reconfigure: a bundle agent.ini names that is not there yet is kept" \
  "[api]\napi = $OLD\nca = /etc/vellamor/later.pem\n"
reconfigure '\n\n'
lines_are "api = $OLD|ca = /etc/vellamor/later.pem"
said_times 1 "Current bundle: /etc/vellamor/later.pem. An empty answer keeps it."
check "nothing was asked again" test "$(grep -c 'Invalid' "$T/out")" = 0

fresh "reconfigure: no ca line, Enter adds none" "[api]\napi = $OLD\nmedia = m\n"
cp "$CONFIG" "$T/before"
reconfigure '\n\n'
said "Current bundle: none. An empty answer keeps it."
check "agent.ini is byte for byte as it was" cmp -s "$T/before" "$CONFIG"

fresh "reconfigure: no address yet, Enter keeps none, a typed one is taken" "[api]\napi =\n"
reconfigure '\n\n'
said "Current address: none. An empty answer keeps it."
lines_are "api ="
reconfigure 'manage.example.net\n\n'
lines_are "api = manage.example.net"

fresh "reconfigure: nothing to read the answers from" "$WITH_BOTH"
cp "$CONFIG" "$T/before"
reconfigure ''
said 'no answer could be read for vellamor-agent/api; agent.ini keeps "'"$OLD"'"'
said 'no answer could be read for vellamor-agent/ca; agent.ini keeps "'"$CA"'"'
check "agent.ini is byte for byte as it was" cmp -s "$T/before" "$CONFIG"

# ------------------------------------------------------------------------ install, upgrade
fresh "install at a terminal: Enter, Enter leaves no server"
configure teletype '' '\n\n'
said "Current address: none. An empty answer keeps it."
lines_are "api ="

fresh "install at a terminal: an address typed, none for the CA bundle"
configure teletype '' 'manage.example.net:8443\nnone\n'
lines_are "api = manage.example.net:8443"

fresh "install, noninteractive, nothing preseeded"
configure noninteractive '' ''
lines_are "api ="

fresh "install, noninteractive, preseeded (a CA bundle that comes later)"
printf '%s\n' "vellamor-agent vellamor-agent/api string manage.example.net:8443" \
  "vellamor-agent vellamor-agent/ca string /etc/vellamor/later.pem" | debconf-set-selections
configure noninteractive '' ''
lines_are "api = manage.example.net:8443|ca = /etc/vellamor/later.pem"

fresh "install, noninteractive, preseeded none for the CA bundle"
printf '%s\n' "vellamor-agent vellamor-agent/api string manage.example.net:8443" \
  "vellamor-agent vellamor-agent/ca string none" | debconf-set-selections
configure noninteractive '' ''
lines_are "api = manage.example.net:8443"

fresh "install, noninteractive, a preseeded address that is not valid is set aside"
printf '%s\n' "vellamor-agent vellamor-agent/api string not a host!" | debconf-set-selections
configure noninteractive '' ''
said 'ignored vellamor-agent/api "not a host!" (not valid); agent.ini keeps ""'
lines_are "api ="

fresh "upgrade, noninteractive: agent.ini's values stay" "$WITH_BOTH"
printf '%s\n' "vellamor-agent vellamor-agent/api string preseeded.example.net" | debconf-set-selections
cp "$CONFIG" "$T/before"
configure noninteractive 2.0.2-1 ''
check "agent.ini is byte for byte as it was" cmp -s "$T/before" "$CONFIG"

echo "debconf answers: $checks checks, $failures failed"
[ "$failures" = 0 ]
