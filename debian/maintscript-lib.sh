# shellcheck shell=sh
# Shared by debian/config, postinst and postrm: debian/rules copies this file into each of them
# in place of its "#VELLAMOR-LIB#" line. It cannot be a file the package installs: config runs
# before the package is unpacked, and postrm purge after its files are gone. POSIX sh (dash).
#
# Every reader here takes agent.ini as the agent does: "[section]" and "key = value" lines,
# comments only at a line's start (# or ;), white space around names and values ignored (a CR
# at a line's end too), one pair of enclosing double quotes removed, a repeated section going
# on where it left off and the last line of a key winning, a UTF-8 byte order mark skipped.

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
