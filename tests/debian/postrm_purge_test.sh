#!/usr/bin/env bash
# The package's postrm purge, as built (the shell library copied in), run on the file layouts a
# node leaves behind: with the agent's list of the files it made, without one (an older agent),
# with the data directory moved, with an own key pair, with debris. The script ends as debhelper
# ends it, with debconf's purge, whose confmodule runs the script again under debconf's frontend.
# Each case runs in a private mount namespace with /etc, /var/lib, /var/cache and /srv behind
# overlays, so nothing reaches the host. Needs root.
#   tests/debian/postrm_purge_test.sh
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

if [ "${PURGE_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "postrm purge test: needs root" >&2; exit 1; }
  PURGE_TEST_INSIDE=1 SOURCE_DIR=$SOURCE_DIR exec unshare --mount --propagation private -- bash "$0" "$@"
fi

T=$(mktemp -d /tmp/vellamor-purge.XXXXXX)
places=(/srv /var/cache /var/lib /etc)
trap 'for m in "${places[@]}"; do mountpoint -q "$m" && umount -l "$m"; done; rm -rf "$T"' EXIT
# What dh_installdebconf puts in place of #DEBHELPER#.
sed 's|^#DEBHELPER#$|if [ "$1" = purge ] \&\& [ -e /usr/share/debconf/confmodule ]; then . /usr/share/debconf/confmodule; db_purge; fi|' \
  "$SOURCE_DIR/debian/postrm" > "$T/postrm"
grep -q db_purge "$T/postrm" || { echo "FAIL: no #DEBHELPER# line in debian/postrm" >&2; exit 1; }
chmod 755 "$T/postrm"
sh "$SOURCE_DIR/debian/include-maintscript-lib" "$SOURCE_DIR/debian/maintscript-lib.sh" "$T/postrm" ||
  { echo "FAIL: could not build postrm" >&2; exit 1; }

failures=0 checks=0 case_name=
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  checks=$((checks + 1))
  "$@" || fail "$what"
}
gone() { local p; for p; do [ -e "$p" ] || [ -L "$p" ] && { fail "$p is still there"; }; checks=$((checks + 1)); done; return 0; }
kept() { local p; for p; do [ -e "$p" ] || fail "$p was deleted"; checks=$((checks + 1)); done; return 0; }

# A fresh, empty-looking device: overlays over /etc, /var/lib, /var/cache (debconf's database)
# and /srv, the package's directories emptied.
fresh() {  # case name
  case_name=$1
  local m i=0
  for m in "${places[@]}"; do mountpoint -q "$m" && umount -l "$m"; done
  rm -rf "$T/ov"
  mkdir -p /srv
  for m in /etc /var/lib /var/cache /srv; do
    i=$((i + 1))
    mkdir -p "$T/ov/$i-upper" "$T/ov/$i-work"
    mount -t overlay overlay -o "lowerdir=$m,upperdir=$T/ov/$i-upper,workdir=$T/ov/$i-work" "$m"
  done
  rm -rf /etc/vellamor /var/lib/vellamor /etc/wireguard /etc/stunnel /etc/vistrel /srv/vellamor
  mkdir -p /etc/vellamor/settings /etc/wireguard /etc/stunnel /etc/vistrel
  install -d -m 0700 /var/lib/vellamor
  printf '[api]\napi = manage.example.net\n\n[paths]\nsettings = /etc/vellamor/settings\ndata = /var/lib/vellamor\nwg = /etc/wireguard\nstunnel = /etc/stunnel\n' \
    > /etc/vellamor/agent.ini
}

TOKEN=tok3nTOKENtok3nTOKENtok3nTOKENxy
PRIVATE=cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=
OWN_PRIVATE=b3dua2V5b3dua2V5b3dua2V5b3dua2V5b3dua2V5MDA=

# What an agent leaves in DATA and the other directories; KEYS is the private key in use.
node_files() {  # data directory, private key
  local d=$1 key=$2
  echo 0193a1b2-0000-7000-8000-000000000001 > "$d/uuid"
  echo "$TOKEN" > "$d/token"
  printf '{"uuid":"0193a1b2-0000-7000-8000-000000000001","token":"%s"}\n' "$TOKEN" > "$d/state.json"
  echo png > "$d/uuid.png"
  : > "$d/agent.lock"
  echo 1899999000 > "$d/last-report"
  # A write of the token cut short, and an image conversion killed with its output inside.
  echo "$TOKEN" > "$d/.token.new.0123456789ab"
  mkdir -p "$d/.uuid.png.Ab12Cd/deeper"
  echo png > "$d/.uuid.png.Ab12Cd/uuid.png"
  printf '# Filled by vellamor-agent\n[Interface]\nPrivateKey = %s\n' "$key" > /etc/wireguard/meridane.conf
  cp /etc/wireguard/meridane.conf /etc/wireguard/meridane.conf.tmp
  cp /etc/wireguard/meridane.conf "/etc/wireguard/.meridane.conf.new.a1b2c3d4e5f6"
  printf '# Filled by vellamor-agent\n[wg]\nclient = yes\n' > /etc/stunnel/stunnel.conf
  cp /etc/stunnel/stunnel.conf /etc/stunnel/stunnel.conf.tmp
  echo "0193a1b2-0000-7000-8000-000000000001:digestdigestdigest" > /etc/stunnel/psk.txt
  printf '# Filled by vellamor-agent\n[global]\n' > /etc/vistrel/vistrel.ini
  cp /etc/vistrel/vistrel.ini /etc/vistrel/vistrel.ini.tmp
}

run_purge() {
  env -u DEBIAN_HAS_FRONTEND -u DEBCONF_REDIR DEBIAN_FRONTEND=noninteractive "$T/postrm" purge < /dev/null > "$T/out" 2>&1
  local rc=$?
  check "postrm purge exits 0 (got $rc: $(head -c 300 "$T/out"))" test "$rc" = 0
}

no_secret_left() {  # where...
  local hits
  hits=$(grep -rlF -e "$TOKEN" -e "$PRIVATE" "$@" 2>/dev/null)
  check "no file holds the token or the agent's private key (found: $hits)" test -z "$hits"
}

# -------------------------------------------------------------------------------------------
fresh "the agent's list"
node_files /var/lib/vellamor "$PRIVATE"
echo "$PRIVATE" > /etc/wireguard/privatekey
echo pub > /etc/wireguard/publickey
printf '%s\n' /var/lib/vellamor/uuid /var/lib/vellamor/token /var/lib/vellamor/state.json \
  /var/lib/vellamor/uuid.png /etc/wireguard/privatekey /etc/wireguard/publickey /etc/stunnel/psk.txt \
  /etc/wireguard/meridane.conf /etc/stunnel/stunnel.conf /etc/vistrel/vistrel.ini \
  /var/lib/vellamor/agent.lock > /var/lib/vellamor/created-files
touch /etc/vellamor/settings/uuid /etc/vellamor/settings/token
echo ca > /etc/vellamor/ca.pem
echo note > /etc/wireguard/operator-note
run_purge
gone /var/lib/vellamor /etc/wireguard/privatekey /etc/wireguard/publickey /etc/stunnel/psk.txt \
  /etc/wireguard/meridane.conf /etc/wireguard/meridane.conf.tmp /etc/wireguard/.meridane.conf.new.a1b2c3d4e5f6 \
  /etc/stunnel/stunnel.conf /etc/stunnel/stunnel.conf.tmp /etc/vistrel /etc/vellamor/agent.ini \
  /etc/vellamor/settings
kept /etc/vellamor/ca.pem /etc/wireguard/operator-note /etc/wireguard /etc/stunnel
no_secret_left /etc /var/lib
# Purge again finds nothing to do and still ends well.
run_purge

# -------------------------------------------------------------------------------------------
fresh "an own key pair the agent only loaded"
node_files /var/lib/vellamor "$OWN_PRIVATE"
echo "$OWN_PRIVATE" > /etc/wireguard/privatekey
echo ownpub > /etc/wireguard/publickey
printf '%s\n' /var/lib/vellamor/uuid /var/lib/vellamor/token /var/lib/vellamor/state.json \
  /etc/stunnel/psk.txt /etc/wireguard/meridane.conf /etc/stunnel/stunnel.conf > /var/lib/vellamor/created-files
run_purge
kept /etc/wireguard/privatekey /etc/wireguard/publickey
gone /etc/wireguard/meridane.conf /etc/wireguard/meridane.conf.tmp /var/lib/vellamor /etc/stunnel/psk.txt
check "the own private key is left only in its own file" \
  test "$(grep -rlF "$OWN_PRIVATE" /etc /var/lib 2>/dev/null)" = /etc/wireguard/privatekey

# -------------------------------------------------------------------------------------------
fresh "no list: an agent older than the list"
node_files /var/lib/vellamor "$PRIVATE"
echo "$PRIVATE" > /etc/wireguard/privatekey
echo pub > /etc/wireguard/publickey
# An operator's own stunnel.conf: not the agent's rendering.
printf '[wg]\nclient = yes\n' > /etc/stunnel/stunnel.conf
run_purge
gone /var/lib/vellamor /etc/wireguard/privatekey /etc/wireguard/publickey /etc/stunnel/psk.txt \
  /etc/wireguard/meridane.conf /etc/wireguard/meridane.conf.tmp /etc/stunnel/stunnel.conf.tmp \
  /etc/vistrel/vistrel.ini /etc/vellamor
kept /etc/stunnel/stunnel.conf
no_secret_left /etc /var/lib

# -------------------------------------------------------------------------------------------
fresh "the data directory moved"
install -d -m 0700 /srv/vellamor
sed -i 's|^data = .*|data = /srv/vellamor|' /etc/vellamor/agent.ini
node_files /srv/vellamor "$PRIVATE"
# Moved by hand: the list still names the old place; uuid.png made again at the new one.
printf '%s\n' /var/lib/vellamor/uuid /var/lib/vellamor/token /var/lib/vellamor/state.json \
  /var/lib/vellamor/uuid.png /etc/wireguard/privatekey /etc/stunnel/psk.txt > /srv/vellamor/created-files
echo "$PRIVATE" > /etc/wireguard/privatekey
echo png > /var/lib/vellamor/uuid.png
printf '%s\n' /var/lib/vellamor/uuid.png > /var/lib/vellamor/created-files
run_purge
gone /srv/vellamor /var/lib/vellamor /etc/wireguard/privatekey /etc/stunnel/psk.txt /etc/vellamor
no_secret_left /etc /var/lib /srv

# -------------------------------------------------------------------------------------------
fresh "the data directory moved with its list, an own key pair"
install -d -m 0700 /srv/vellamor
sed -i 's|^data = .*|data = /srv/vellamor|' /etc/vellamor/agent.ini
node_files /srv/vellamor "$OWN_PRIVATE"
echo "$OWN_PRIVATE" > /etc/wireguard/privatekey
echo ownpub > /etc/wireguard/publickey
printf '%s\n' /var/lib/vellamor/agent.lock /var/lib/vellamor/uuid /var/lib/vellamor/token \
  /var/lib/vellamor/uuid.png /var/lib/vellamor/state.json /etc/stunnel/stunnel.conf /etc/stunnel/psk.txt \
  /etc/wireguard/meridane.conf /etc/vistrel/vistrel.ini /srv/vellamor/agent.lock /srv/vellamor/state.json \
  > /srv/vellamor/created-files
rm /srv/vellamor/uuid.png
touch /etc/vellamor/settings/uuid /etc/vellamor/settings/token
echo ca > /etc/vellamor/ca.pem
echo png > /var/lib/vellamor/uuid.png
: > /var/lib/vellamor/agent.lock
run_purge
kept /etc/wireguard/privatekey /etc/wireguard/publickey
gone /srv/vellamor /var/lib/vellamor /etc/wireguard/meridane.conf

# -------------------------------------------------------------------------------------------
fresh "debris: a directory in a listed file's place, an unreadable list entry, a link"
node_files /var/lib/vellamor "$PRIVATE"
rm /etc/stunnel/psk.txt && mkdir /etc/stunnel/psk.txt
echo keep > /etc/stunnel/psk.txt/inside
ln -s /etc/vellamor/ca.pem /var/lib/vellamor/uuid.png.tmp
echo ca > /etc/vellamor/ca.pem
printf '%s\n' /var/lib/vellamor/uuid '' /nowhere/at/all /etc/stunnel/psk.txt /var/lib/vellamor/uuid.png \
  > /var/lib/vellamor/created-files
# The last line without its line feed.
printf '/var/lib/vellamor/state.json' >> /var/lib/vellamor/created-files
run_purge
check "a directory in a listed file's place is named, not deleted" grep -q 'psk.txt: a directory' "$T/out"
kept /etc/stunnel/psk.txt/inside /etc/vellamor/ca.pem
gone /var/lib/vellamor

# -------------------------------------------------------------------------------------------
# The list is trusted only when root alone can change it and its directory: a data directory
# another user owns, and whose list names files elsewhere, deletes none of them.
said() {  # path, why
  check "the line for $1 ($2) in: $(head -c 600 "$T/out")" grep -qF "kept $1: $2" "$T/out"
}
shadow_like() {
  echo 'root:$6$secret:19000:0:99999:7:::' > /etc/shadow-like
  echo ca > /etc/vellamor/ca.pem
  echo "$PRIVATE" > /etc/wireguard/privatekey
  echo pub > /etc/wireguard/publickey
}
for how in "a data directory another user owns" "a list others can write"; do
  fresh "$how"
  node_files /var/lib/vellamor "$PRIVATE"
  shadow_like
  printf '%s\n' /etc/shadow-like /etc/vellamor/ca.pem /etc/wireguard/privatekey /etc/wireguard/publickey \
    /var/lib/vellamor/../../../etc/shadow-like > /var/lib/vellamor/created-files
  if [ "$how" = "a list others can write" ]; then
    chmod 0666 /var/lib/vellamor/created-files
  else
    chown 1000:1000 /var/lib/vellamor
  fi
  run_purge
  kept /etc/shadow-like /etc/vellamor/ca.pem /etc/wireguard/privatekey /etc/wireguard/publickey
  for p in /etc/shadow-like /etc/vellamor/ca.pem /etc/wireguard/privatekey /etc/wireguard/publickey \
    /var/lib/vellamor/../../../etc/shadow-like; do
    said "$p" "listed in a list another user can change"
  done
  check "the list is named as not root's alone" grep -qF "created-files can be changed by another user than root" "$T/out"
  # Its own files it deletes by name all the same, and the renderings by their first line.
  gone /var/lib/vellamor/token /var/lib/vellamor/state.json /etc/wireguard/meridane.conf
done

# -------------------------------------------------------------------------------------------
fresh "a trusted list that names what the agent does not make"
node_files /var/lib/vellamor "$PRIVATE"
shadow_like
echo mine > /etc/wireguard/operator.conf
echo mine > /etc/stunnel/privatekey
printf '%s\n' /etc/shadow-like /etc/wireguard/operator.conf /etc/stunnel/privatekey relative/uuid \
  /etc/wireguard/../shadow-like /var/lib/vellamor/token /etc/wireguard/privatekey /etc/wireguard/publickey \
  > /var/lib/vellamor/created-files
run_purge
kept /etc/shadow-like /etc/wireguard/operator.conf /etc/stunnel/privatekey
said /etc/shadow-like "not in a directory the agent writes"
said /etc/wireguard/../shadow-like "not in a directory the agent writes"
said relative/uuid "not a path the agent writes"
said /etc/wireguard/operator.conf "not a file the agent makes there"
said /etc/stunnel/privatekey "not a file the agent makes there"
gone /var/lib/vellamor /etc/wireguard/privatekey /etc/wireguard/publickey
no_secret_left /etc /var/lib

# -------------------------------------------------------------------------------------------
fresh "a path listed under an earlier setting, the directory reused by an operator"
node_files /var/lib/vellamor "$PRIVATE"
# The agent once wrote its keys to /srv/wg; the operator moved [paths] wg and keeps own files there.
mkdir -p /srv/wg
echo "$OWN_PRIVATE" > /srv/wg/privatekey
echo '[Interface]' > /srv/wg/meridane.conf
echo "$PRIVATE" > /etc/wireguard/privatekey
printf '%s\n' /srv/wg/privatekey /srv/wg/meridane.conf /etc/wireguard/privatekey /var/lib/vellamor/uuid \
  > /var/lib/vellamor/created-files
run_purge
kept /srv/wg/privatekey /srv/wg/meridane.conf
said /srv/wg/privatekey "not in a directory the agent writes"
said /srv/wg/meridane.conf "not in a directory the agent writes"
gone /etc/wireguard/privatekey /var/lib/vellamor

echo "postrm purge: $checks checks, $failures failed"
[ "$failures" = 0 ]
