# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The runit and s6 guests' root. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# supervisor_root TREE KTZ_BUILD KIND: this machine's runit (runit-ktzd) or s6 (s6-ktzd), the
# programs they need and dash as /bin/sh, ktzd and the zone file's reader, the service directory
# shipped in init/runit or init/s6 with the finish script of tests/boot/runit or tests/boot/s6,
# and the zone file.
supervisor_root() {
  local tree=$1 program service
  usr_root "$tree"
  case $3 in
    runit-ktzd) service=$tree/etc/sv/ktzd && set -- "$@" /usr/bin/runsv /usr/bin/sv ;;
    s6-ktzd) service=$tree/etc/s6/ktzd && set -- "$@" /usr/bin/s6-supervise /usr/bin/s6-svc /usr/bin/s6-svwait /usr/bin/s6-ftrigrd ;;
  esac
  for program in /usr/bin/dash "${@:4}"; do copy_program "$tree" "$program"; done
  ln -s dash "$tree/usr/bin/sh"
  cp "$work/$2/ktzd" "$tree/usr/sbin/"
  install -D -m 0755 "$root/init/ktz-zone" "$tree/usr/libexec/ktz-zone"
  mkdir -p "$service" "$tree/etc/default"
  cp -p "$root/init/${3%-ktzd}/ktzd/"* "$here/${3%-ktzd}/finish" "$service/"
  echo "KTZ_ZONE=$(zone_for "$3")" >"$tree/etc/default/ktz"
}
