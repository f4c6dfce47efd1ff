# shellcheck shell=sh
# Shared by debian/config, postinst and postrm: debian/rules copies this file into each of them
# in place of its "#VELLAMOR-LIB#" line. It cannot be a file the package installs: config runs
# before the package is unpacked, and postrm purge after its files are gone. POSIX sh (dash).
#
# Every reader here takes agent.ini as the agent does: "[section]" and "key = value" lines,
# comments only at a line's start (# or ;), white space around names and values ignored (a CR
# at a line's end too), one pair of enclosing double quotes removed, a repeated section going
# on where it left off and the last line of a key winning, a UTF-8 byte order mark skipped.

# The names of the node's files (vl_file_<Id>, vl_files_<directory>, vl_files_by_name,
# vl_files_listed, vl_files_rendered): debian/include-maintscript-lib writes them here from the
# agent's own table, so that the scripts name exactly the files the agent makes.
#VELLAMOR-NAMES#

# The byte order mark the agent skips at the start of the file.
vl_bom=$(printf '\357\273\277')

# Sets vl_t to $1 without leading and trailing white space (no subshell: called per line).
vl_trim_var() {
	vl_t=${1#"${1%%[![:space:]]*}"}
	vl_t=${vl_t%"${vl_t##*[![:space:]]}"}
}

vl_trim() {
	vl_trim_var "$1"
	printf '%s' "$vl_t"
}

# The answer that clears a debconf question's value, in any case: an empty answer keeps the
# value instead, so that Enter at a prompt that does not show it erases nothing. Not a name
# anyone gives a management server, nor a path.
vl_none=none

# Prints the value an answer to a question stands for: an empty (or blank) answer keeps
# CURRENT, "none" clears it, anything else is the answer without white space at its ends.
vl_answer() {  # answer, current
	vl_trim_var "$1"
	if [ -z "$vl_t" ]; then
		printf '%s' "$2"
	elif [ "$(printf '%s' "$vl_t" | tr '[:upper:]' '[:lower:]')" != "$vl_none" ]; then
		printf '%s' "$vl_t"
	fi
}

# Prints VALUE as a question shows it: "none" when it is empty, the word that keeps it so.
vl_shown() {  # value
	if [ -z "$1" ]; then printf '%s' "$vl_none"; else printf '%s' "$1"; fi
}

# Reads FILE once for KEY in SECTION and sets:
#   vl_found   the line number of the key's last line there, empty when none
#   vl_value   that line's value as the agent takes it, empty when none
#   vl_header  the line number of the first "[SECTION]", empty when none
#   vl_hint    the first commented-out example of the key there ("; key = ..."), empty when none
# A missing or unreadable FILE reads as empty.
vl_ini_scan() {  # file section key
	vl_found='' vl_value='' vl_header='' vl_hint=''
	[ -r "$1" ] || return 0
	vl_n=0 vl_section=''
	while IFS= read -r vl_line || [ -n "$vl_line" ]; do
		vl_n=$((vl_n + 1))
		if [ "$vl_n" = 1 ]; then vl_line=${vl_line#"$vl_bom"}; fi
		vl_trim_var "$vl_line"
		case $vl_t in
		'#'* | ';'*)
			if [ "$vl_section" = "$2" ] && [ -z "$vl_hint" ]; then
				vl_trim_var "${vl_t#?}"
				case $vl_t in
				*=*)
					vl_trim_var "${vl_t%%=*}"
					[ "$vl_t" = "$3" ] && vl_hint=$vl_n
					;;
				esac
			fi
			;;
		'['*']')
			vl_section=${vl_t#?}
			vl_section=${vl_section%?}
			[ "$vl_section" = "$2" ] && [ -z "$vl_header" ] && vl_header=$vl_n
			;;
		*=*)
			[ "$vl_section" = "$2" ] || continue
			vl_v=${vl_t#*=}
			vl_trim_var "${vl_t%%=*}"
			[ "$vl_t" = "$3" ] || continue
			vl_found=$vl_n
			vl_trim_var "$vl_v"
			case $vl_t in
			'"'*'"')
				vl_t=${vl_t#?}
				vl_t=${vl_t%?}
				;;
			esac
			vl_value=$vl_t
			;;
		esac
	done < "$1"
	return 0
}

# Prints the value of KEY in SECTION of FILE as the agent reads it; nothing when it has none.
vl_ini_get() {  # file section key
	vl_ini_scan "$@"
	printf '%s' "$vl_value"
}

# Whether SECTION of FILE sets KEY on a line of its own (a comment does not count).
vl_ini_has() {  # file section key
	vl_ini_scan "$@"
	[ -n "$vl_found" ]
}

# The directory KEY of [paths] in FILE names, as the agent under its unit takes it: an empty
# or missing value is DEFAULT, and a relative one starts at / (the unit's working directory).
vl_paths_get() {  # file key default
	vl_ini_scan "$1" paths "$2"
	case $vl_value in
	'') printf '%s' "$3" ;;
	/*) printf '%s' "$vl_value" ;;
	*) printf '/%s' "$vl_value" ;;
	esac
}

# Sets KEY in SECTION of FILE to VALUE. Every line of the key in that section is replaced (the
# last one would win); all other lines stay byte for byte. A missing key goes after its
# commented-out example or else right after the section's first header; a missing section is
# added at the end. A value the agent would read otherwise as written (white space at its ends,
# enclosing quotes) is written in quotes; one holding a line break cannot be written and is
# refused (it would add lines). The file is replaced atomically, keeping owner and mode, and
# only when it changes.
vl_ini_set() {  # file section key value
	case $4 in
	*"
"* | *"$(printf '\r')"*)
		echo "vellamor-agent: not writing $2 $3 into $1: the value holds a line break" >&2
		return 1
		;;
	esac
	vl_trim_var "$4"
	if [ -z "$4" ]; then
		vl_new="$3 ="
	elif [ "$vl_t" != "$4" ]; then
		vl_new="$3 = \"$4\""
	else
		case $4 in
		'"'*'"') vl_new="$3 = \"$4\"" ;;
		*) vl_new="$3 = $4" ;;
		esac
	fi
	vl_ini_scan "$1" "$2" "$3"
	vl_at=${vl_hint:-$vl_header}
	vl_tmp=$(mktemp "$1.XXXXXX")
	if vl_ini_rewrite "$@" > "$vl_tmp"; then
		if cmp -s "$vl_tmp" "$1"; then
			rm -f "$vl_tmp"
			return 0
		fi
		chown --reference="$1" "$vl_tmp" && chmod --reference="$1" "$vl_tmp" &&
			mv -f "$vl_tmp" "$1" && return 0
	fi
	rm -f "$vl_tmp"
	return 1
}

# vl_ini_set's new text on standard output, from its scan (vl_found, vl_at) and line (vl_new).
vl_ini_rewrite() {  # file section key
	vl_n=0 vl_section=''
	while IFS= read -r vl_line || [ -n "$vl_line" ]; do
		vl_n=$((vl_n + 1))
		vl_l=$vl_line
		if [ "$vl_n" = 1 ]; then vl_l=${vl_l#"$vl_bom"}; fi
		vl_trim_var "$vl_l"
		case $vl_t in
		'#'* | ';'*) ;;
		'['*']')
			vl_section=${vl_t#?}
			vl_section=${vl_section%?}
			;;
		*=*)
			if [ "$vl_section" = "$2" ]; then
				vl_trim_var "${vl_t%%=*}"
				[ "$vl_t" = "$3" ] && vl_line=$vl_new
			fi
			;;
		esac
		printf '%s\n' "$vl_line" || return 1
		if [ -z "$vl_found" ] && [ "$vl_n" = "$vl_at" ]; then printf '%s\n' "$vl_new" || return 1; fi
	done < "$1"
	if [ -z "$vl_found" ] && [ -z "$vl_at" ]; then printf '\n[%s]\n%s\n' "$2" "$vl_new"; fi
}

# Whether ADDRESS is a server address the agent takes: host or host:port, the host letters,
# digits, dots, hyphens and underscores, or an IPv6 address in brackets; the port up to five
# digits, at most 65535. An empty one is not (the callers say what empty means).
vl_valid_api() {  # address
	case $1 in
	'['*)
		case $1 in *']'*) ;; *) return 1 ;; esac
		vl_h=${1#?}
		vl_h=${vl_h%%]*}
		vl_r=${1#*]}
		vl_valid_ipv6 "$vl_h" || return 1
		[ -z "$vl_r" ] && return 0
		case $vl_r in
		:*) vl_valid_port "${vl_r#:}" ;;
		*) return 1 ;;
		esac
		;;
	*:*) vl_valid_host "${1%%:*}" && vl_valid_port "${1#*:}" ;;
	*) vl_valid_host "$1" ;;
	esac
}

vl_valid_host() {
	case $1 in
	'' | *[!-._ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789]*) return 1 ;;
	esac
}

vl_valid_ipv6() {
	case $1 in *:*) ;; *) return 1 ;; esac
	case $1 in *[!.:0123456789ABCDEFabcdef]*) return 1 ;; esac
}

vl_valid_port() {
	case $1 in '' | *[!0123456789]*) return 1 ;; esac
	[ ${#1} -le 5 ] && [ "$1" -le 65535 ]
}

# ------------------------------------------------------------------ upgrades and the way back
# A last-report file at most this old (seconds) at an upgrade says that the node talked to its
# server before it: the new agent must then report again to prove itself.
vl_report_recent=86400

# Whether the node whose data directory is DIR talked to its server before an upgrade at NOW
# (Unix seconds): its agent's last-report file names a time within vl_report_recent before NOW.
# Without that file, or with one the agent would not take (malformed, in the future), as an
# agent that kept none left the node: its record (state.json, the agent's indented form) says it
# registered, status WAITING to ACTIVATED (BANNED talks to nobody), with a server address.
vl_reported_before() {  # directory, now
	if [ -f "$1/last-report" ]; then
		vl_t=$(head -n 1 "$1/last-report" 2> /dev/null)
		case $vl_t in
		'' | *[!0-9]*) ;;
		*)
			if [ "${#vl_t}" -le 12 ] && [ "$vl_t" -le "$2" ]; then
				[ $(($2 - vl_t)) -le "$vl_report_recent" ]
				return
			fi
			;;
		esac
	fi
	[ -f "$1/state.json" ] || return 1
	vl_s=$(sed -n 's/^  "status": *\([0-9]*\),\{0,1\}[[:space:]]*$/\1/p' "$1/state.json" | head -n 1)
	vl_a=$(sed -n 's/^  "api": *"\(.*\)",\{0,1\}[[:space:]]*$/\1/p' "$1/state.json" | head -n 1)
	case $vl_s in
	2 | 3 | 4 | 5 | 6) [ -n "$vl_a" ] ;;
	*) return 1 ;;
	esac
}

# Rebuilds the installed PACKAGE as the package file DEB, from its files and dpkg's records of it
# (control fields, maintainer scripts, templates, md5sums, conffiles), as dpkg-repack does but
# with dpkg-query and dpkg-deb alone. ROOT is the system's root (default /). Configuration files
# are taken as they are now, and left out when deleted; any other missing file fails it, leaving
# nothing at DEB.
vl_repack() {  # package, deb, [root]
	vl_stage=$(mktemp -d "${2%/*}/.repack.XXXXXX") || return 1
	# A subshell with its own checks: set -e does not hold where a caller tests the result.
	if (
		root=${3:-}
		query() { dpkg-query --root="${root:-/}" "$@"; }
		umask 022
		chmod 0755 "$vl_stage" && mkdir "$vl_stage/DEBIAN" || exit 1
		# Control: dpkg's status record of the package without dpkg's own fields.
		query -s "$1" > "$vl_stage/status" || exit 1
		awk '
			/^$/ { next }
			/^[^ \t]/ { keep = ($1 != "Status:" && $1 != "Conffiles:" && $1 != "Config-Version:") }
			keep' "$vl_stage/status" > "$vl_stage/DEBIAN/control" || exit 1
		# The configuration files dpkg still counts as the package's.
		query -W -f='${Conffiles}\n' "$1" | awk 'NF == 2 { print $1 }' > "$vl_stage/conffiles" || exit 1
		query -L "$1" > "$vl_stage/list" || exit 1
		while IFS= read -r path; do
			case $path in /*) ;; *) continue ;; esac
			[ "$path" != /. ] || continue
			# A directory of the package that the system made a link (/lib with merged /usr) is
			# still a directory in it: other paths of the package lie below it.
			if [ -L "$root$path" ] && [ -d "$root$path" ] &&
				awk -v p="$path/" 'index($0, p) == 1 { found = 1; exit } END { exit !found }' "$vl_stage/list"; then
				mkdir -p "$vl_stage$path" && chmod "$(stat -L -c %a "$root$path")" "$vl_stage$path" || exit 1
			elif [ -L "$root$path" ] || [ -f "$root$path" ]; then
				mkdir -p "$vl_stage${path%/*}" && cp -P -p "$root$path" "$vl_stage$path" || exit 1
			elif [ -d "$root$path" ]; then
				mkdir -p "$vl_stage$path" && chmod "$(stat -c %a "$root$path")" "$vl_stage$path" || exit 1
			elif ! grep -qxF "$path" "$vl_stage/conffiles"; then
				echo "vellamor-agent: $path of $1 is missing" >&2
				exit 1
			fi
		done < "$vl_stage/list"
		while IFS= read -r path; do
			[ ! -e "$vl_stage$path" ] || echo "$path"
		done < "$vl_stage/conffiles" > "$vl_stage/DEBIAN/conffiles" || exit 1
		[ -s "$vl_stage/DEBIAN/conffiles" ] || rm -f "$vl_stage/DEBIAN/conffiles"
		rm -f "$vl_stage/status" "$vl_stage/list" "$vl_stage/conffiles"
		# Maintainer scripts, templates, md5sums, as dpkg keeps them.
		query --control-list "$1" > "$vl_stage/DEBIAN/.names" || exit 1
		while IFS= read -r name; do
			case $name in
			preinst | postinst | prerm | postrm | config) mode=0755 ;;
			templates | triggers | md5sums | shlibs | symbols) mode=0644 ;;
			*) continue ;;
			esac
			query --control-show "$1" "$name" > "$vl_stage/DEBIAN/$name" &&
				chmod "$mode" "$vl_stage/DEBIAN/$name" || exit 1
		done < "$vl_stage/DEBIAN/.names"
		rm -f "$vl_stage/DEBIAN/.names"
		dpkg-deb --root-owner-group -Zgzip -b "$vl_stage" "$2.new" > /dev/null
	); then
		rm -rf "$vl_stage"
		mv -f "$2.new" "$2"
		return
	fi
	rm -rf "$vl_stage" "$2.new"
	return 1
}
