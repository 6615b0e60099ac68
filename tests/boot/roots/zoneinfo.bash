# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The zone-file guests' zone files. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# zoneinfo_root TREE: the zone files the zone-file guests follow, from this machine's tzdata, and
# Test/Listed, whose file lists a change of 2027 that its footer does not hold, as Morocco's lists
# its changes of Ramadan, compiled by zic.
zoneinfo_root() {
  local zone
  mkdir -p "$1/etc" "$1/usr/share/zoneinfo"
  for zone in Europe/Berlin Europe/Moscow Asia/Dubai; do
    mkdir -p "$1/usr/share/zoneinfo/${zone%/*}"
    cp "/usr/share/zoneinfo/$zone" "$1/usr/share/zoneinfo/$zone"
  done
  printf 'Zone\tTest/Listed\t1:00\t-\t+01\t2027 Feb 7 2:00u\n\t\t\t2:00\t-\t+02\t2027 Oct 31 1:00u\n\t\t\t1:00\t-\t+01\n' |
    zic -d "$1/usr/share/zoneinfo" -
}
