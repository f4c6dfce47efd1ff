#!/bin/sh
# The maintainer scripts' shell library (debian/maintscript-lib.sh) against the agent: every
# agent.ini case is read by the library and by the agent's own reader, every server address
# checked by both (agent_reads), and each must give the result the table expects. Runs under
# /bin/sh (dash on Debian), as the maintainer scripts do.
#   sh maintscript_lib_test.sh AGENT_READS LIBRARY
set -u
reads=$1
# shellcheck source=../../debian/maintscript-lib.sh
. "$2"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ini=$dir/agent.ini
failures=0 checks=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
check() {  # description, command...
	what=$1
	shift
	checks=$((checks + 1))
	"$@" || fail "$what"
}

# ---------------------------------------------------------------------------- reading a key
# name | file (printf format) | section | key | value, or - when the key is not set
while IFS='|' read -r name fmt section key want; do
	case $name in '' | '#'*) continue ;; esac
	# shellcheck disable=SC2059 # the table's formats
	printf "$fmt" > "$ini"
	vl_ini_scan "$ini" "$section" "$key"
	got=$vl_value
	[ -n "$vl_found" ] || got=-
	[ "$got" = "$(vl_ini_get "$ini" "$section" "$key")" ] || [ "$got" = - ] ||
		fail "ini $name: vl_ini_get differs from vl_ini_scan"
	if vl_ini_has "$ini" "$section" "$key"; then has=yes; else has=no; fi
	agent=$("$reads" get "$ini" "$section" "$key")
	case $? in
	0) ;;
	1) agent=- ;;
	*) agent="(file refused)" ;;
	esac
	checks=$((checks + 1))
	[ "$got" = "$want" ] || fail "ini $name: library read '$got', want '$want'"
	[ "$agent" = "$want" ] || fail "ini $name: the agent read '$agent', want '$want'"
	{ [ "$has" = yes ] && [ "$want" != - ]; } || { [ "$has" = no ] && [ "$want" = - ]; } ||
		fail "ini $name: vl_ini_has says $has"
done <<'TABLE'
plain|[api]\napi = manage.example.net:8443\n|api|api|manage.example.net:8443
no space around =|[api]\napi=x\n|api|api|x
white space around|  [api]  \n\t api \t=\t x y \t\n|api|api|x y
CRLF line ends|[api]\r\napi = x\r\nca = /c.pem\r\n|api|api|x
CRLF, last key|[api]\r\napi = x\r\nca = /c.pem\r\n|api|ca|/c.pem
no final line feed|[api]\napi = x|api|api|x
byte order mark|\357\273\277[api]\napi = x\n|api|api|x
quotes removed|[api]\napi = "a b"\n|api|api|a b
quotes keep inner space|[api]\napi = "  a  "\n|api|api|  a  
one pair of quotes only|[api]\napi = ""x""\n|api|api|"x"
a lone quote stays|[api]\napi = "\n|api|api|"
an opening quote stays|[api]\napi = "x\n|api|api|"x
quotes inside stay|[api]\napi = a"b"\n|api|api|a"b"
empty value|[api]\napi =\n|api|api|
empty quoted value|[api]\napi = ""\n|api|api|
comment lines|[api]\n# api = hash\n; api = semicolon\n  # api = indented\napi = real\n|api|api|real
commented only|[api]\n; ca = /path/to/ca.pem\n|api|ca|-
no comment after a value|[api]\napi = x ; y # z\n|api|api|x ; y # z
equals sign in the value|[api]\napi = a=b=c\n|api|api|a=b=c
backslashes kept|[api]\nca = C:\\\\x\\\\y\n|api|ca|C:\\x\\y
repeated key: the last wins|[api]\napi = first\napi = second\n|api|api|second
repeated key: an empty last wins|[api]\napi = first\napi =\n|api|api|
repeated section goes on|[api]\napi = a\n[global]\napi = g\n[api]\nmedia = m\n|api|api|a
repeated section: the last wins|[api]\napi = a\n[global]\napi = g\n[api]\napi = b\n|api|api|b
other section|[api]\napi = a\n[global]\napi = g\n|global|api|g
missing section|[global]\ntype = screen\n|api|api|-
missing key|[api]\nmedia = m\n|api|api|-
names are case-sensitive|[API]\nAPI = x\n[api]\nApi = y\n|api|api|-
section names are not trimmed inside|[ api ]\napi = x\n|api|api|-
a key before any section|api = top\n[api]\n|api|api|-
paths|[paths]\ndata = /srv/vellamor\nwg = /srv/wg\n|paths|data|/srv/vellamor
empty file||api|api|-
TABLE

# A file the library cannot read holds nothing.
vl_ini_scan "$dir/missing.ini" api api
check "a missing file reads as empty" test -z "$vl_found$vl_value$vl_header"

# ------------------------------------------------------------------------- the [paths] reader
# file (printf format) | key | default | directory
while IFS='|' read -r fmt key default want; do
	case $fmt in '#'*) continue ;; esac
	# shellcheck disable=SC2059
	printf "$fmt" > "$ini"
	got=$(vl_paths_get "$ini" "$key" "$default")
	check "paths: '$fmt' $key gave '$got', want '$want'" test "$got" = "$want"
done <<'TABLE'
[paths]\ndata = /srv/v\n|data|/var/lib/vellamor|/srv/v
[paths]\ndata = "/srv/with space"\n|data|/var/lib/vellamor|/srv/with space
[paths]\ndata =\n|data|/var/lib/vellamor|/var/lib/vellamor
[paths]\nwg = /x\n|data|/var/lib/vellamor|/var/lib/vellamor
[paths]\ndata = srv/v\n|data|/var/lib/vellamor|/srv/v
[api]\ndata = /elsewhere\n|data|/var/lib/vellamor|/var/lib/vellamor
TABLE
got=$(vl_paths_get "$dir/missing.ini" data /var/lib/vellamor)
check "paths: no file gives the default" test "$got" = /var/lib/vellamor

# ------------------------------------------------------------------------------- setting a key
# name | file before | section | key | value | file after, = when unchanged, ! when refused
# (formats and the value in printf form)
while IFS='|' read -r name before section key value after; do
	case $name in '' | '#'*) continue ;; esac
	# shellcheck disable=SC2059
	printf "$before" > "$ini"
	# shellcheck disable=SC2059
	v=$(printf "$value.")
	v=${v%.}
	rc=0
	vl_ini_set "$ini" "$section" "$key" "$v" 2> "$dir/err" || rc=$?
	case $after in
	'!')
		# shellcheck disable=SC2059
		check "set $name: refused" test "$rc" != 0 -a -s "$dir/err"
		printf "$before" > "$dir/want"
		;;
	'=')
		check "set $name: succeeded" test "$rc" = 0
		# shellcheck disable=SC2059
		printf "$before" > "$dir/want"
		;;
	*)
		check "set $name: succeeded" test "$rc" = 0
		# shellcheck disable=SC2059
		printf "$after" > "$dir/want"
		;;
	esac
	cmp -s "$ini" "$dir/want" || {
		fail "set $name: the file differs"
		diff "$dir/want" "$ini" | sed 's/^/    /' >&2
	}
	if [ "$after" != '!' ]; then
		agent=$("$reads" get "$ini" "$section" "$key") || agent="(not read: $?)"
		check "set $name: the agent reads back '$agent', want '$v'" test "$agent" = "$v"
	fi
	check "set $name: no temporary file left" test -z "$(find "$dir" -name 'agent.ini.*')"
done <<'TABLE'
in place|# head\n[api]\napi =\nmedia = m\n\n[global]\napi = other\n|api|api|h.example:1|# head\n[api]\napi = h.example:1\nmedia = m\n\n[global]\napi = other\n
every line of the key|[api]\napi = a\nmedia = m\n  api=b\n|api|api|c|[api]\napi = c\nmedia = m\napi = c\n
after its commented example|[api]\napi = x\n# The CA.\n; ca = /path/to/ca.pem\nmedia = m\n|api|ca|/etc/ca.pem|[api]\napi = x\n# The CA.\n; ca = /path/to/ca.pem\nca = /etc/ca.pem\nmedia = m\n
after the header|[global]\ntype = t\n[api]\nmedia = m\n|api|ca|/c|[global]\ntype = t\n[api]\nca = /c\nmedia = m\n
after the first header|[api]\nmedia = m\n[global]\n[api]\nversion = 3\n|api|api|x|[api]\napi = x\nmedia = m\n[global]\n[api]\nversion = 3\n
a missing section added|[global]\ntype = t\n|api|api|x|[global]\ntype = t\n\n[api]\napi = x\n
an empty file|\n|api|api|x|\n\n[api]\napi = x\n
empty value|[api]\napi = x\n|api|api||[api]\napi =\n
same value: unchanged|[api]\napi = x\n|api|api|x|=
other lines byte for byte|\357\273\277[api]\r\n  api = old \r\nca\t=\t/c\r\n|api|api|new|\357\273\277[api]\r\napi = new\nca\t=\t/c\r\n
spaces at the ends quoted| [api]\napi =\n|api|api| x | [api]\napi = " x "\n
enclosing quotes quoted|[api]\napi =\n|api|api|"q"|[api]\napi = ""q""\n
inner quotes as they are|[api]\napi =\n|api|api|a"b|[api]\napi = a"b\n
a line feed refused|[api]\napi = x\n|api|api|a\n[paths]\ndata = /etc|!
a carriage return refused|[api]\napi = x\n|api|ca|/c\r.pem|!
TABLE

# The replaced file keeps its mode; an unchanged one is not written at all.
printf '[api]\napi = a\n' > "$ini"
chmod 0640 "$ini"
vl_ini_set "$ini" api api b
check "set keeps the file's mode" test "$(stat -c %a "$ini")" = 640
inode=$(stat -c %i "$ini")
vl_ini_set "$ini" api api b
check "set with the same value leaves the file alone" test "$(stat -c %i "$ini")" = "$inode"

# ---------------------------------------------------------------------------------- trimming
check "trim: spaces, tabs, CR" test "$(vl_trim "$(printf ' \t a b \t\r')")" = "a b"
check "trim: nothing to trim" test "$(vl_trim x)" = x
check "trim: only blanks" test -z "$(vl_trim "$(printf ' \t ')")"

# ------------------------------------------------------------------- answers to a question
# An empty answer keeps the value offered; "none" clears it. Answer and value in printf form;
# the value each stands for, - for empty.
# answer | current value | value stored
while IFS='|' read -r answer current want; do
	case $answer in '#'*) continue ;; esac
	# shellcheck disable=SC2059
	a=$(printf "$answer.")
	a=${a%.}
	got=$(vl_answer "$a" "$current")
	[ -n "$got" ] || got=-
	check "answer '$answer' to '$current' stands for '$got', want '$want'" test "$got" = "$want"
done <<'TABLE'
|manage.example.net:8443|manage.example.net:8443
|/etc/vellamor/ca.pem|/etc/vellamor/ca.pem
||-
 \t |manage.example.net|manage.example.net
\r|manage.example.net|manage.example.net
none|manage.example.net|-
NONE|/etc/vellamor/ca.pem|-
 None\t|manage.example.net|-
none||-
new.example:1|manage.example.net|new.example:1
  new.example:1 \r|manage.example.net|new.example:1
/c.pem||/c.pem
manage.example.net|manage.example.net|manage.example.net
nonexistent.example|x|nonexistent.example
none.example|x|none.example
no ne|x|no ne
"none"|x|"none"
TABLE
check "shown: an empty value reads none" test "$(vl_shown '')" = none
check "shown: a value as it is" test "$(vl_shown '[2001:db8::1]:8443')" = '[2001:db8::1]:8443'
check "shown: the word shown for nothing is the one that clears" \
	test "$(vl_answer "$(vl_shown '')" x)" = ''

# ------------------------------------------------------------------------ the address check
# address | yes when the agent takes it, no when not
while IFS='|' read -r addr want; do
	case $addr in '#'*) continue ;; esac
	if vl_valid_api "$addr"; then lib=yes; else lib=no; fi
	if "$reads" api "$addr"; then agent=yes; else agent=no; fi
	check "address '$addr': the library says $lib, want $want" test "$lib" = "$want"
	check "address '$addr': the agent says $agent, want $want" test "$agent" = "$want"
done <<'TABLE'
manage.example.net|yes
manage.example.net:8443|yes
under_score.example.net:8443|yes
_service._tcp.example.net|yes
MiXeD-case.Example.NET|yes
localhost|yes
192.0.2.1|yes
192.0.2.1:443|yes
[2001:db8::1]|yes
[2001:db8::1]:8443|yes
[::ffff:192.0.2.1]:1|yes
[::]|yes
host:1|yes
host:65535|yes
host:65536|no
host:99999|no
host:123456|no
host:00080|yes
host:0|yes
host:|no
:8443|no
host:80:80|no
host:+80|no
host:-1|no
host: 80|no
2001:db8::1|no
[2001:db8::1]x|no
[2001:db8::1]:|no
[2001:db8::1]:65536|no
[2001:db8::g]|no
[abcd]|no
[2001:db8::1|no
[]|no
|no
 host|no
host |no
a b|no
host/path|no
user@host|no
host?q|no
host#f|no
héllo.example|no
host%25|no
TABLE

echo "maintscript-lib: $checks checks, $failures failed"
[ "$failures" = 0 ]
