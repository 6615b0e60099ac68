# shellcheck shell=dash # dash and BusyBox sh, which both have local
# Stand-ins of the shell functions that OpenWrt's /etc/rc.common gives a procd init script, and
# /lib/functions.sh a hotplug script, written for the tests from OpenWrt's documentation of them
# (UCI's config_load, config_get and config_foreach; procd's procd_open_instance,
# procd_set_param, procd_add_jail, procd_add_jail_mount, procd_close_instance,
# procd_add_reload_trigger; logger), for tests/firmware/run. They do not
# talk to procd: each call is written to $OPENWRT_CALLS, one line, each argument in brackets, so
# that a test sees what procd would be handed, argument by argument. UCI's files are read from
# $OPENWRT_CONFIG: sections "config TYPE ['NAME']" and lines "option NAME 'VALUE'", quoted with
# ' or " or not at all; lists and escaped quotes are not needed here, and not read.

_openwrt_call() {
	local line="$1"
	shift
	for arg in "$@"; do line="$line [$arg]"; done
	echo "$line" >>"$OPENWRT_CALLS"
}

# config_load PACKAGE: reads the package's sections; anonymous ones are named cfg01, cfg02, ...
config_load() {
	local kind name value n=0 section=
	_openwrt_sections=
	while read -r kind name value; do
		value=${value#[\'\"]} && value=${value%[\'\"]}
		case $kind in
			config)
				n=$((n + 1))
				section=${value:-$(printf 'cfg%02x' $n)}
				_openwrt_sections="$_openwrt_sections $section"
				eval "_openwrt_type_$section=\$name"
				;;
			option) [ -n "$section" ] && eval "_openwrt_option_${section}_$name=\$value" ;;
		esac
	done <"$OPENWRT_CONFIG/$1"
}

# config_get VARIABLE SECTION OPTION [DEFAULT]
config_get() {
	eval "$1=\${_openwrt_option_${2}_$3:-\$4}"
}

# config_foreach FUNCTION [TYPE [ARGUMENT...]]: FUNCTION SECTION ARGUMENT... for each section of
# TYPE, or of any type for none, in the file's order.
config_foreach() {
	local function="$1" type="$2" section kind
	shift
	[ $# -ge 1 ] && shift
	for section in $_openwrt_sections; do
		eval "kind=\$_openwrt_type_$section"
		[ -z "$type" ] || [ "$kind" = "$type" ] && "$function" "$section" "$@"
	done
	return 0
}

procd_open_instance() { _openwrt_call procd_open_instance "$@"; }
procd_set_param() { _openwrt_call procd_set_param "$@"; }
procd_append_param() { _openwrt_call procd_append_param "$@"; }
procd_add_jail() { _openwrt_call procd_add_jail "$@"; }
procd_add_jail_mount() { _openwrt_call procd_add_jail_mount "$@"; }
procd_close_instance() { _openwrt_call procd_close_instance "$@"; }
procd_add_reload_trigger() { _openwrt_call procd_add_reload_trigger "$@"; }
logger() { _openwrt_call logger "$@"; }

# rc_run SCRIPT ACTION: what rc.common does for a procd script: it reads the script, and for start
# (and reload, which a script without reload_service takes as a start, procd then restarting each
# instance whose parameters changed) runs start_service, then service_triggers as procd_close_service
# does.
rc_run() {
	# shellcheck source=/dev/null # the init script under test
	. "$1"
	case $2 in
		start | reload)
			start_service
			service_triggers
			;;
	esac
}
