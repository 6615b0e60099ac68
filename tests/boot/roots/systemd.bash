# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The systemd guests' root. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# systemd_root TREE KTZ_BUILD KIND: this machine's systemd as process 1, with its libraries and
# targets, util-linux's mount for the mount units, the programs and their units installed as a
# package installs them and ktz.service or, for systemd-ktzd, ktzd.service enabled, their user
# left to systemd-sysusers as on a first boot, the units of tests/boot/systemd, and the zone file.
# /var/tmp is a mount of its own, as a device's data partition would be, so that a unit option
# that needs it shows its ordering.
systemd_root() {
  local tree=$1 unit enabled=ktz.service
  [ "$3" = systemd-ktzd ] && enabled=ktzd.service
  usr_root "$tree"
  mkdir -p "$tree/usr/lib/systemd/system" "$tree/etc/systemd/system/sysinit.target.wants" \
    "$tree/etc/systemd/system/local-fs.target.wants" "$tree/etc/default" "$tree/fat" "$tree/var/tmp" "$tree/tmp"
  copy_program "$tree" /usr/lib/systemd/systemd
  copy_program "$tree" /usr/bin/mount
  copy_program "$tree" /usr/bin/umount
  copy_program "$tree" /usr/bin/systemd-sysusers
  copy_program "$tree" /usr/bin/systemctl
  copy_program "$tree" /usr/lib/systemd/systemd-shutdown
  cp /usr/lib/systemd/system/systemd-sysusers.service /usr/lib/systemd/system/systemd-poweroff.service \
    "$tree/usr/lib/systemd/system/"
  ln -s /usr/lib/systemd/system/systemd-sysusers.service "$tree/etc/systemd/system/sysinit.target.wants/"
  # The image's users, the units' own not among them: systemd-sysusers adds it at first boot.
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$tree/etc/passwd"
  printf 'root:x:0:\n' >"$tree/etc/group"
  cp /usr/lib/systemd/system/*.target "$tree/usr/lib/systemd/system/"
  cp /etc/os-release "$tree/etc/os-release"
  DESTDIR=$tree cmake --install "$work/$2" --prefix /usr >/dev/null
  ln -s "/usr/lib/systemd/system/$enabled" "$tree/etc/systemd/system/sysinit.target.wants/$enabled"
  # The image's choice where it is not the install's preset's, put before it, as an integrator
  # does: systemd's first boot enables every unit no preset names, and the two conflict.
  if [ "$enabled" = ktz.service ]; then
    mkdir -p "$tree/etc/systemd/system-preset"
    printf 'enable ktz.service\ndisable ktzd.service\n' >"$tree/etc/systemd/system-preset/00-image.preset"
  fi
  cp "$here/systemd/"* "$tree/etc/systemd/system/"
  for unit in fat.mount fat-writer.service var-tmp.mount; do
    ln -s "../$unit" "$tree/etc/systemd/system/local-fs.target.wants/$unit"
  done
  ln -s ktz-check.target "$tree/etc/systemd/system/default.target"
  echo "KTZ_ZONE=$(zone_for "$3")" >"$tree/etc/default/ktz"
  # dash, for the units' shell scripts: ktz.service's check of the zone file, ktzd.service's hook.
  copy_program "$tree" /usr/bin/dash
  ln -s dash "$tree/usr/bin/sh"
  [ "$3" = systemd-ktzd ] || return 0
  # For ktzd: this machine's nftables.service with a rule of meta hour, which nft converts with
  # the zone of /etc/localtime, Europe/Berlin's; and ktzd-nftables.path and ktzd-fat.path
  # enabled, as systemctl enable does, for the guest's default target.
  copy_program "$tree" /usr/sbin/nft
  cp /usr/lib/systemd/system/nftables.service "$tree/usr/lib/systemd/system/"
  ln -s /usr/lib/systemd/system/nftables.service "$tree/etc/systemd/system/sysinit.target.wants/"
  mkdir -p "$tree/etc/systemd/system/ktz-check.target.wants" "$tree/usr/share/zoneinfo/Europe"
  ln -s /usr/lib/systemd/system/ktzd-nftables.path /usr/lib/systemd/system/ktzd-fat.path \
    "$tree/etc/systemd/system/ktz-check.target.wants/"
  cp /usr/share/zoneinfo/Europe/Berlin "$tree/usr/share/zoneinfo/Europe/"
  ln -s /usr/share/zoneinfo/Europe/Berlin "$tree/etc/localtime"
  printf '%s\n' '#!/usr/sbin/nft -f' 'flush ruleset' 'table inet ktz {' '  chain out {' \
    '    type filter hook output priority 0;' '    udp dport 5001 meta hour "03:00"-"03:59" counter' '  }' '}' \
    >"$tree/etc/nftables.conf"
}
