#!/usr/bin/env bash
# BusyBox init's script, init/S01ktz, run by sh with a stand-in for ktz that records its arguments:
# every zone of the zone list reaches ktz as the one argument the zone file names, whatever it
# holds; a missing zone, or one ktz refuses, is said on standard error with ktz's status kept.
# Then, chosen to follow, with a stand-in for ktzd -f: start, restart and stop, the follower's
# process ID kept, the old one stopped while a new one starts and kept where it cannot.
# Usage: init_script_test.bash S01KTZ ZONE_LIST
set -u
script=$1 zones=$2
# The zone file's reader, installed beside the script as in /usr/libexec.
export KTZ_ZONE_OF=${script%/*}/ktz-zone
# shellcheck source=verdict.bash
source "$(dirname "$0")/verdict.bash"

# The stand-in: writes each argument on a line of its own, and exits with STUB_STATUS.
cat >"$work/ktz" <<'STUB'
#!/bin/sh
printf '%s\n' "$@" >"$STUB_ARGS"
exit "${STUB_STATUS:-0}"
STUB
chmod +x "$work/ktz"
# run [STUB_STATUS]: S01ktz start with the zone file $work/zone; sets status, err and args.
run() {
  rm -f "$work/args"
  err=$(KTZ=$work/ktz KTZ_ZONE_FILE=$work/zone STUB_ARGS=$work/args STUB_STATUS=${1:-0} \
    sh "$script" start 2>&1 >/dev/null)
  status=$?
  args=$(cat "$work/args" 2>/dev/null || echo '(not run)')
}

# Every zone in the list, by country name, as a setup screen writes it.
bad=0
while IFS=$'\t' read -r country _; do
  case $country in '#'*) continue ;; esac
  printf 'KTZ_ZONE=%s\n' "$country" >"$work/zone"
  run
  if [ "$status" != 0 ] || [ "$args" != "$(printf 'set\n%s' "$country")" ] || [ -n "$err" ]; then
    echo "  [$country]: status $status, ktz given [$(paste -sd "|" - <<<"$args")], said [$err]"
    bad=$((bad + 1))
  fi
done <"$zones"
verdict "every zone of the list reaches ktz as written ($bad did not)" $bad

# What a zone file may hold besides: the text is never run, the last KTZ_ZONE= line counts, and
# a last line without its line break still does.
# shellcheck disable=SC2016 # the text that must not be run
printf 'KTZ_ZONE=$(touch %s/ran) `touch %s/ran`; touch %s/ran\n' "$work" "$work" "$work" >"$work/zone"
run
verdict "a zone file's text is never run" "$([ ! -e "$work/ran" ] && [ "$(sed -n 2p "$work/args")" = \
  "\$(touch $work/ran) \`touch $work/ran\`; touch $work/ran" ]; echo $?)"
printf '# the setup screen\nKTZ_ZONE=Europe/Berlin\nOTHER=1\nKTZ_ZONE=<+04>-4' >"$work/zone"
run
verdict "the last KTZ_ZONE= line counts, with or without its line break" \
  "$([ "$status" = 0 ] && [ "$args" = "$(printf 'set\n<+04>-4')" ]; echo $?)"

# The same file gives the same zone as systemd's EnvironmentFile= reads from it: quotes around
# the value, a CR at the end of the line, blanks around it, escapes. systemd's own parser reads
# each variant, through its environment.d generator, which parses those files with the same code
# (and expands $ references, which no variant has); S01ktz must hand ktz the very value, under
# dash and under BusyBox's sh alike.
generator=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
variants=(
  'KTZ_ZONE="America/New York"'
  "KTZ_ZONE='America/New York'"
  $'KTZ_ZONE=America/New York\r'
  $'KTZ_ZONE="Europe/Berlin"\r'
  '  KTZ_ZONE = America/New York  '
  $'\tKTZ_ZONE=\t\'Australia/Lord Howe\' \r'
  'KTZ_ZONE=America/New\ York'
  'KTZ_ZONE="<+0330>-3:30"'
  'KTZ_ZONE=<+0330>-3:30'
  'KTZ_ZONE=America/"New York"'
  $'KTZ_ZONE=\'Europe/\'"Berlin"'
  'KTZ_ZONE="a\"b\\c\`d\x"'
)
if [ -x "$generator" ]; then
  mkdir -p "$work/environment.d"
  for shell in sh 'busybox sh'; do
    if ! command -v "${shell% sh}" >/dev/null; then
      skip "$shell: each variant of the zone file gives the zone systemd reads" "${shell% sh} is not installed"
      continue
    fi
    bad=0
    for variant in "${variants[@]}"; do
      printf '%s\n' "$variant" >"$work/environment.d/zone.conf"
      line=$(env -i XDG_CONFIG_HOME="$work" "$generator" | grep '^KTZ_ZONE=')
      systemd_zone=
      eval "systemd_zone=${line#KTZ_ZONE=}"
      cp "$work/environment.d/zone.conf" "$work/zone"
      rm -f "$work/args"
      KTZ=$work/ktz KTZ_ZONE_FILE=$work/zone STUB_ARGS=$work/args $shell "$script" start >/dev/null 2>&1
      if [ -z "$line" ] || [ "$(cat "$work/args" 2>/dev/null)" != "$(printf 'set\n%s' "$systemd_zone")" ]; then
        echo "  [$variant]: systemd reads [$systemd_zone], ktz given [$(paste -sd '|' "$work/args" 2>/dev/null)]"
        bad=$((bad + 1))
      fi
    done
    verdict "$shell: each variant of the zone file gives the zone systemd reads ($bad did not)" $bad
  done
else
  skip "systemd's reading of the zone file, compared" "$generator is not installed (Debian's systemd)"
fi

# A zone ktz does not know: its status is kept, and the reason said.
printf 'KTZ_ZONE=Asia/Taipei_\n' >"$work/zone"
run 255
verdict "an unknown zone keeps ktz's status 255 and says so" \
  "$([ "$status" = 255 ] && [ "$err" = "ktz: setting zone 'Asia/Taipei_' from $work/zone failed with status 255" ]; echo $?)"

# No zone at all: ktz is not run, and the reason said.
rm -f "$work/zone"
run
verdict "a missing zone file is said, and ktz not run" \
  "$([ "$status" = 1 ] && [ "$args" = '(not run)' ] &&
     [ "$err" = "ktz: no zone set: $work/zone cannot be read; the timezone record is left as it is" ]; echo $?)"
for text in 'ZONE=Asia/Taipei\n' '#KTZ_ZONE=Europe/Berlin\n' 'KTZ_ZONE=\n' 'KTZ_ZONE=""\n'; do
  # shellcheck disable=SC2059 # the text is the format
  printf "$text" >"$work/zone"
  run
  verdict "a zone file that names no zone ($text) is said, and ktz not run" \
    "$([ "$status" = 1 ] && [ "$args" = '(not run)' ] &&
       [ "$err" = "ktz: no zone set: $work/zone names no zone (KTZ_ZONE=); the timezone record is left as it is" ]; echo $?)"
  # As ktz.service checks it before ktz set, which would name a blank zone.
  err=$(KTZ_ZONE_FILE=$work/zone "$KTZ_ZONE_OF" --check 2>&1)
  verdict "ktz-zone --check says which file to edit ($text)" \
    "$([ $? = 1 ] && [ "$err" = "$work/zone names no zone: write a line KTZ_ZONE=ZONE there, ZONE as ktz(8) names one" ]; echo $?)"
done
printf 'KTZ_ZONE=Asia/Taipei\n' >"$work/zone"
verdict "ktz-zone --check passes a file that names a zone, silently" \
  "$([ -z "$(KTZ_ZONE_FILE=$work/zone "$KTZ_ZONE_OF" --check 2>&1)" ]; echo $?)"

# Chosen to follow, as a firmware build chooses: the stand-in ktzd records its arguments and the
# state of every other follower as it starts (R, S or T), by the shell's builtins alone, since
# a process it forked would bear its name; tells readiness on descriptor 3 and follows in the
# foreground, a process named as the stand-in is, which no real ktzd on this
# machine is, its standard error let go, which $(...) would wait for; or, with STUB_STATUS, ends
# with that status before it is ready.
following=$work/S01ktz-following
sed 's/^FOLLOW=no$/FOLLOW=yes/' "$script" >"$following"
verdict "the choice to follow is the script's FOLLOW= line" "$(! cmp -s "$script" "$following"; echo $?)"
# The reader as the supervisors' run scripts use it: the program run with the zone as its last
# argument, blanks and all, or with none where the file names none.
printf "KTZ_ZONE='America/New York'\n" >"$work/zone"
KTZ_ZONE_FILE=$work/zone STUB_ARGS=$work/args "$KTZ_ZONE_OF" "$work/ktz" -f
with_zone=$(paste -sd '|' "$work/args")
: >"$work/zone"
KTZ_ZONE_FILE=$work/zone STUB_ARGS=$work/args "$KTZ_ZONE_OF" "$work/ktz" -f
verdict "a run script's program gets the zone as one last argument, or none where none is set" \
  "$([ "$with_zone" = '-f|America/New York' ] && [ "$(paste -sd '|' "$work/args")" = '-f' ]; echo $?)"
# ktzd's options from the same file, split at blanks as systemd splits $KTZD_OPTIONS, no pattern
# expanded, before the zone.
printf "KTZD_OPTIONS='-S /usr/libexec/x*  -u ktz'\nKTZ_ZONE=Europe/Berlin\n" >"$work/zone"
KTZ_ZONE_FILE=$work/zone STUB_ARGS=$work/args "$KTZ_ZONE_OF" "$work/ktz" -f
verdict "a run script's program gets KTZD_OPTIONS's words before the zone" \
  "$([ "$(paste -sd '|' "$work/args")" = '-f|-S|/usr/libexec/x*|-u|ktz|Europe/Berlin' ] &&
     [ "$(KTZ_ZONE_FILE=$work/zone "$KTZ_ZONE_OF" --options)" = '-S /usr/libexec/x*  -u ktz' ]; echo $?)"
rm "$work/args"

# The follower takes half a second to end on SIGTERM, as a busy one might, or ignores it where
# FOLLOWER_IGNORES is set.
stand_in=ktzd-$$  # within the 15 letters of a process name, whatever the ID
mkdir "$work/follower"
cp "$(command -v bash)" "$work/follower/$stand_in"
# named NAME: the processes whose name is NAME, by /proc, as S01ktz finds its follower (pidof
# reads the file run, which is qemu's under binfmt emulation).
named() {
  local comm
  for comm in /proc/[0-9]*/comm; do
    [ "$(cat "$comm" 2>/dev/null)" = "$1" ] && { pid=${comm#/proc/} && echo "${pid%/comm}"; }
  done
  return 0
}
cat >"$work/$stand_in" <<STUB
#!/bin/sh
printf '%s\n' "\$*" >>"$work/ktzd-args"
found=
for comm in /proc/[0-9]*/comm; do
  pid=\${comm#/proc/} pid=\${pid%/comm} name=
  { read -r name <"\$comm"; } 2>/dev/null
  [ "\$pid" != \$\$ ] && [ "\$name" = "$stand_in" ] && { read -r stat <"/proc/\$pid/stat"; } 2>/dev/null && set -- \$stat &&
    found=\${found:+\$found }\$3
done
echo "\$found" >>"$work/ktzd-found"
[ -z "\$STUB_STATUS" ] || exit "\$STUB_STATUS"
exec "$work/follower/$stand_in" -c "trap '\${FOLLOWER_IGNORES:-sleep 0.5; exit 0}' TERM; echo >&3; exec 3>&-
  while :; do sleep 0.1; done" 2>/dev/null
STUB
chmod +x "$work/$stand_in"
followers() { named "$stand_in" | wc -l; }
# The stand-in of a sleep without fractions, as BusyBox's without FEATURE_FANCY_SLEEP.
mkdir "$work/plain-sleep"
cat >"$work/plain-sleep/sleep" <<'STUB'
#!/bin/sh
case $1 in *.*) echo "sleep: invalid number '$1'" >&2; exit 1 ;; esac
exec /bin/sleep "$1"
STUB
chmod +x "$work/plain-sleep/sleep"
# follow ACTION: S01ktz ACTION, chosen to follow; sets status, err and seconds, how long it took.
follow() {
  local from=$SECONDS
  err=$(KTZD=$work/$stand_in KTZ=$work/ktz KTZ_ZONE_FILE=$work/zone STUB_ARGS=$work/args \
    KTZ_PIDFILE=$work/ktzd.pid sh "$following" "$1" 2>&1 >/dev/null)
  status=$?
  seconds=$((SECONDS - from))
}
trap 'named "$stand_in" | xargs -r kill -9; rm -rf "$work"' EXIT
printf 'KTZ_ZONE=America/New York\n' >"$work/zone"
follow start
verdict "start runs ktzd -f with the zone, ready, and leaves one follower, noted" \
  "$([ "$status" = 0 ] && [ -z "$err" ] && [ "$(cat "$work/ktzd-args")" = '-f -d 3 America/New York' ] &&
     [ ! -e "$work/args" ] && [ "$(followers)" = 1 ] && [ "$(cat "$work/ktzd.pid")" = "$(named "$stand_in")" ]; echo $?)"
first=$(named "$stand_in")
printf 'KTZ_ZONE=Australia/Lord Howe\nKTZD_OPTIONS=-S /usr/libexec/ktzd-changed\n' >"$work/zone"
follow restart
verdict "restart, after the zone file changed, follows the new zone, with its options, and ends the old follower" \
  "$([ "$status" = 0 ] && [ "$(sed -n 2p "$work/ktzd-args")" = '-f -d 3 -S /usr/libexec/ktzd-changed Australia/Lord Howe' ] &&
     [ "$(followers)" = 1 ] && [ "$(named "$stand_in")" != "$first" ]; echo $?)"
verdict "restart starts the new follower with the old one stopped, never both writing" \
  "$([ "$(paste -sd'|' "$work/ktzd-found")" = '|T' ]; echo $?)"
second=$(named "$stand_in")
STUB_STATUS=255 follow restart
verdict "a restart whose new follower fails keeps the old one, its status kept, and says so" \
  "$([ "$status" = 255 ] && [ "$(named "$stand_in")" = "$second" ] &&
     [ "$(cut -d' ' -f3 "/proc/$second/stat")" != T ] &&
     [ "$err" = "$(printf "ktz: the follower of the zone before goes on\nktz: setting zone 'Australia/Lord Howe' from %s failed with status 255" "$work/zone")" ]; echo $?)"
rm "$work/zone"
follow restart
verdict "a restart without a zone file follows the system's zone, /etc/localtime" \
  "$([ "$status" = 0 ] && [ -z "$err" ] && [ "$(tail -1 "$work/ktzd-args")" = '-f -d 3 ' ] &&
     [ "$(followers)" = 1 ]; echo $?)"
# Another ktzd, as a supervisor runs it: stop ends the script's follower alone.
"$work/follower/$stand_in" -c 'trap "exit 0" TERM; while :; do sleep 0.1; done' &
other=$!
follow stop
verdict "stop ends the script's follower, and no other ktzd, and returns once it has" \
  "$([ "$status" = 0 ] && [ "$(named "$stand_in")" = "$other" ] && [ ! -e "$work/ktzd.pid" ]; echo $?)"
kill "$other"
wait "$other" 2>/dev/null
follow stop
verdict "stop without a follower is no failure" "$([ "$status" = 0 ] && [ -z "$err" ]; echo $?)"
printf 'KTZ_ZONE=Europe/Berlin\n' >"$work/zone"
PATH=$work/plain-sleep:$PATH follow start
PATH=$work/plain-sleep:$PATH follow stop
verdict "with a sleep that takes no fractions, stop still waits for the follower to end, and kills nothing" \
  "$([ "$status" = 0 ] && [ "$(followers)" = 0 ] && [ -z "$err" ]; echo $?)"
FOLLOWER_IGNORES=' ' follow start
follow stop
verdict "a follower that ignores SIGTERM is killed after 5 s, and said" \
  "$([ "$status" = 0 ] && [ "$(followers)" = 0 ] && [ "$seconds" -ge 5 ] &&
     [ "$err" = 'ktz: ktzd did not end on SIGTERM within 5 s; killing it' ]; echo $?)"
STUB_STATUS=255 follow start
verdict "ktzd's failure keeps its status and says so" \
  "$([ "$status" = 255 ] && [ "$err" = "ktz: setting zone 'Europe/Berlin' from $work/zone failed with status 255" ]; echo $?)"

verdicts "init script"
