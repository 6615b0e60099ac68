#!/usr/bin/env bash
# tools/tzdata-drift against zone files compiled with zic from a few lines of zone source: one
# zone keeps the table's rules (Europe/Berlin), one has dropped summer time (Asia/Tehran), one has
# moved its changes to the EU's hours (Europe/Chisinau), one moves to +03 in 2028 (Europe/Minsk);
# and zone1970.tab names two zones the table lacks, one that ktzd knows by src/zones/tzdata.inc
# (Europe/Kyiv), one it does not (Asia/Nowhere). Tehran's own rules are tzdata.inc's, which ktzd
# follows instead of the row's: the tool lists exactly Chisinau, Minsk and the two lacking zones,
# with their stand-ins, first wrong instants and own strings, and exits 1; 0 with Berlin alone; 2,
# saying why in one line, for a directory without zone files. --rules writes each row whose own
# rules drift, and each lacking zone, with its string. Usage: tzdata_drift_test.bash TZDATA_DRIFT ZIC
set -u
tool=$1 zic=$2
# shellcheck source=verdict.bash
source "$(dirname "$0")/verdict.bash"
# drift DIR: the tool over 2027 to 2029; sets status, out and err.
drift() {
  out=$("$tool" --from 2027 "$1" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
}

cat >"$work/zones.src" <<'ZONES'
Rule	EU	1981	max	-	Mar	lastSun	1:00u	1:00	S
Rule	EU	1996	max	-	Oct	lastSun	1:00u	0	-
Zone	Europe/Berlin	1:00	EU	CE%sT
Zone	Asia/Tehran	3:30	-	+0330
Zone	Europe/Chisinau	2:00	EU	EE%sT
Zone	Europe/Minsk	2:00	EU	EE%sT	2028 Jun
		3:00	-	+03
Zone	Europe/Kyiv	2:00	EU	EE%sT
Zone	Asia/Nowhere	5:00	-	+05
ZONES
"$zic" -d "$work/zoneinfo" "$work/zones.src" || exit 1
printf 'UA\t+5026+03031\tEurope/Kyiv\n# a comment\nXX\t+0000+00000\tAsia/Nowhere\n' >"$work/zoneinfo/zone1970.tab"
header=$(printf '# zone\tktz set: table\tdatabase\tstand-in\tktzd: hours wrong\tfirst wrong (UTC)\tstand-in\tktzd instead')

drift "$work/zoneinfo"
# Chisinau: each change an hour before the EU's, which Asia/Nicosia keeps; its own string, as zic
# wrote it. Minsk: none, for its string holds from June 2028 only, while the row's +03 is an hour
# ahead in the winters before: 5593 hours, from 2027 to March 2028. Asia/Nowhere: unknown to both
# programs, so every hour wrong; Europe/Kyiv: unknown to ktz set, right with ktzd.
expected=$(printf '%s\n%s\n%s\n%s\n%s' "$header" \
  "$(printf 'Europe/Chisinau\t-2.00\t-2.00\t-\t6.00\t2027-03-28 00:00:00\tAsia/Nicosia\tEET-2EEST,M3.5.0/3,M10.5.0/4')" \
  "$(printf 'Europe/Minsk\t-3.00\t-3.00\t-\t5593.00\t2027-01-01 00:00:00\tnone\tnone')" \
  "$(printf 'Asia/Nowhere\tnone\t-5.00\tAntarctica/Mawson\t26304.00\t2027-01-01 00:00:00\tAntarctica/Mawson\t<+05>-5')" \
  "$(printf 'Europe/Kyiv\tnone\t-2.00\tAfrica/Blantyre\t0.00\t-\t-\t-')")
verdict "the moved summer time and the lacking zones listed, with stand-ins and first instants, status 1" \
  "$([ "$status" = 1 ] && [ "$out" = "$expected" ]; echo $?)"
[ "$out" = "$expected" ] || printf '  got:\n%s\n  expected:\n%s\n' "$out" "$expected"
rules=$("$tool" --from 2027 --rules "$work/zoneinfo" 2>/dev/null | grep -v '^//')
expected=$(printf '%s\n' '"Asia/Nowhere\0" "<+05>-5\0"' '"Asia/Tehran\0" "<+0330>-3:30\0"' \
  '"Europe/Chisinau\0" "EET-2EEST,M3.5.0/3,M10.5.0/4\0"' '"Europe/Kyiv\0" "EET-2EEST,M3.5.0/3,M10.5.0/4\0"' \
  '"Europe/Minsk\0" "<+03>-3\0"')
verdict "--rules: tzdata's string for each row whose own rules drift and for each lacking zone" \
  "$([ "$rules" = "$expected" ]; echo $?)"
[ "$rules" = "$expected" ] || printf '  got:\n%s\n  expected:\n%s\n' "$rules" "$expected"
verdict "the zones the database lacks named once, in one line" \
  "$([ "$(wc -l <<<"$err")" = 1 ] && grep -q '^tzdata-drift: 415 zones not in .*: Africa/Abidjan, ' <<<"$err" &&
     [ "$(grep -o 'Pacific/Wallis' <<<"$err" | wc -l)" = 1 ]; echo $?)"

mkdir -p "$work/berlin/Europe"
cp "$work/zoneinfo/Europe/Berlin" "$work/berlin/Europe/"
drift "$work/berlin"
verdict "a zone that keeps the table's rules: nothing listed, status 0" \
  "$([ "$status" = 0 ] && [ "$out" = "$header" ]; echo $?)"

mkdir "$work/empty"
drift "$work/empty"
verdict "a directory without zone files: one message, status 2" \
  "$([ "$status" = 2 ] && [ -z "$out" ] && [ "$err" = "tzdata-drift: $work/empty holds no zone file of the table's zones" ]; echo $?)"
drift "$work/zones.src"
verdict "not a directory: status 2" "$([ "$status" = 2 ] && [ -n "$err" ]; echo $?)"

verdicts "tzdata-drift"
