#!/usr/bin/env bash
# The bash completion of ktz: the completion function called with the variables bash sets, for
# each way of typing a zone (bare, with backslashes, in quotes), then a real interactive bash
# under tmux, Tab typed after "ktz set America/New". Usage: bash_completion_test.bash COMPLETION
set -u
completion=$1
# shellcheck source=/dev/null
source "$completion" || exit 1
failed=0 passed=0

# complete LINE WORDS... -- EXPECTED...: calls _ktz as bash would for LINE with the cursor at its
# end, COMP_WORDS being WORDS as bash splits them, and compares COMPREPLY, sorted, with EXPECTED.
complete_line() {
  local line=$1
  shift
  COMP_WORDS=()
  while [ "$1" != -- ]; do COMP_WORDS+=("$1"); shift; done
  shift
  COMP_LINE=$line COMP_POINT=${#line} COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _ktz
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL [%s]\n  expected: %s\n  got:      %s\n' "$line" "${want//$'\n'/ }" "${got//$'\n'/ }"
  fi
}

complete_line 'ktz ' ktz '' -- get set
complete_line 'ktz s' ktz s -- set
complete_line 'ktz get ' ktz get '' --
complete_line 'ktz get A' ktz get A --
complete_line 'ktz set Asia/Taipei ' ktz set Asia/Taipei '' --
complete_line 'ktz set America/New' ktz set America/New -- 'America/New\ York'
complete_line 'ktz set America/New\ Y' ktz set 'America/New\ Y' -- 'America/New\ York'
complete_line 'ktz set "America/New Y' ktz set '"America/New Y' -- 'America/New York'
complete_line "ktz set 'America/Argentina/Buenos" ktz set "'America/Argentina/Buenos" -- 'America/Argentina/Buenos Aires'
complete_line 'ktz set America/North\ Dakota/' ktz set 'America/North\ Dakota/' -- \
  'America/North\ Dakota/Beulah' 'America/North\ Dakota/Center' 'America/North\ Dakota/New\ Salem'
complete_line 'ktz set "America/North Dakota/' ktz set '"America/North Dakota/' -- \
  'America/North Dakota/Beulah' 'America/North Dakota/Center' 'America/North Dakota/New Salem'
# A POSIX TZ string: bash splits COMP_WORDS at ":", and readline replaces only what follows it.
complete_line 'ktz set IST-5:3' ktz set IST-5 : 3 -- 30
complete_line 'ktz set "IST-5:3' ktz set '"IST-5:3' -- 'IST-5:30'
complete_line 'ktz set CHAST-12:45CHADT,M9.5.0/2:' ktz set CHAST-12 : 45CHADT,M9.5.0/2 : -- '45\,M4.1.0/3:45'
complete_line 'ktz set \<+04' ktz set '\<+04' -- '\<+04\>-4'
complete_line "ktz set '<+0" ktz set "'<+0" -- '<+04>-4' '<+07>-7'
complete_line 'ktz set CET-1' ktz set CET-1 -- CET-1 'CET-1CEST\,M3.5.0\,M10.5.0/3'
complete_line 'ktz set Nowhere' ktz set Nowhere --
complete_line 'ktz set asia/tai' ktz set asia/tai --
complete_line 'ktz set Pacific/Wal' ktz set Pacific/Wal -- Pacific/Wallis
# ktzd takes the zone as its one argument: the zone files of a zoneinfo directory first, by their
# names (a directory with its "/", and no file that is no zone file), then the table's zones.
zoneinfo=$(mktemp -d)
trap 'rm -rf "$zoneinfo"' EXIT
mkdir -p "$zoneinfo/America/North_Dakota" "$zoneinfo/Europe"
printf 'TZif2 a zone file\n' >"$zoneinfo/America/New_York"
printf 'TZif2 a zone file\n' >"$zoneinfo/Europe/Berlin"
printf '# tzdb timezone descriptions\n' >"$zoneinfo/zone.tab"
_ktzd_zoneinfo=$zoneinfo
complete_line 'ktzd America/New_' ktzd America/New_ -- America/New_York
complete_line 'ktzd America/New' ktzd America/New -- America/New_York 'America/New\ York'
complete_line 'ktzd America/North' ktzd America/North -- America/North_Dakota/ \
  'America/North\ Dakota/Beulah' 'America/North\ Dakota/Center' 'America/North\ Dakota/New\ Salem'
complete_line 'ktzd Europe/Be' ktzd Europe/Be -- Europe/Belgrade Europe/Berlin
complete_line 'ktzd zone' ktzd zone --
complete_line '/usr/sbin/ktzd "Australia/Lord' /usr/sbin/ktzd '"Australia/Lord' -- 'Australia/Lord Howe'
complete_line 'ktzd Europe/Berlin ' ktzd Europe/Berlin '' --
complete_line 'ktzd set' ktzd set --
# Its options, a user after -u and a file after -S (PROG by its path), and the zone after them.
complete_line 'ktzd -' ktzd - -- -d -f -h -n -S -u --help --version
complete_line 'ktzd -f Europe/Be' ktzd -f Europe/Be -- Europe/Belgrade Europe/Berlin
complete_line 'ktzd -f -d 3 Europe/Be' ktzd -f -d 3 Europe/Be -- Europe/Belgrade Europe/Berlin
complete_line 'ktzd -fd3 Europe/Be' ktzd -fd3 Europe/Be -- Europe/Belgrade Europe/Berlin
complete_line 'ktzd -n Europe/Be' ktzd -n Europe/Be -- Europe/Belgrade Europe/Berlin
complete_line 'ktzd -d ' ktzd -d '' --
complete_line 'ktzd -f Europe/Berlin -' ktzd -f Europe/Berlin - --
complete_line 'ktzd -u roo' ktzd -u roo -- root
complete_line 'ktzd -fu roo' ktzd -fu roo -- root
complete_line 'ktzd -u root Europe/Be' ktzd -u root Europe/Be -- Europe/Belgrade Europe/Berlin
complete_line "ktzd -S $zoneinfo/Am" ktzd -S "$zoneinfo/Am" -- "$zoneinfo/America/"
complete_line "ktzd -S $zoneinfo/America/New" ktzd -S "$zoneinfo/America/New" -- "$zoneinfo/America/New_York"
complete_line "ktzd -S $zoneinfo/America/New_York Europe/Be" ktzd -S "$zoneinfo/America/New_York" Europe/Be -- \
  Europe/Belgrade Europe/Berlin

# A real interactive bash, on a tmux server of its own; what it shows after Tab is the test.
if command -v tmux >/dev/null; then
  socket=ktz-completion-$$
  tmux -L "$socket" -f /dev/null new-session -d -x 120 -y 10 \
    "env -i TERM=screen PS1='$ ' bash --norc --noprofile -i"
  # Types only once bash has read the completion and prompts again, so that readline reads the Tab.
  tmux -L "$socket" send-keys "source '$completion'" Enter
  for _ in $(seq 50); do
    tmux -L "$socket" capture-pane -p | grep -qx '\$' && break
    sleep 0.1
  done
  tmux -L "$socket" send-keys 'ktz set America/New' Tab
  shown=
  for _ in $(seq 50); do
    shown=$(tmux -L "$socket" capture-pane -p -N | grep '^\$ ktz set' | tail -1)
    [ "$shown" = '$ ktz set America/New\ York ' ] && break
    sleep 0.1
  done
  tmux -L "$socket" kill-server
  if [ "$shown" = '$ ktz set America/New\ York ' ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL interactive bash: Tab after "ktz set America/New" showed [%s]\n' "$shown"
  fi
fi

echo "bash completion: $passed passed, $failed failed"
[ $failed = 0 ] || exit 1
# Without tmux the interactive check could not run: the test is a skip, not a pass (CTest's
# SKIP_RETURN_CODE), and under CI a failure.
if ! command -v tmux >/dev/null; then
  echo "SKIP interactive bash: tmux is not installed"
  [ -z "${KTZ_SKIP_NOTES:-}" ] || { mkdir -p "$KTZ_SKIP_NOTES" && echo "${KTZ_TEST:-$0}: the interactive bash: tmux is not installed" >"$KTZ_SKIP_NOTES/${KTZ_TEST:-bash_completion}"; }
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
