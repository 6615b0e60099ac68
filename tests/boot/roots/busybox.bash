# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The BusyBox guests' root. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# busybox_root TREE KTZ_BUILD KIND: BusyBox as /sbin/init, the inittab, rcS and fstab of
# tests/boot/busybox-init, init/S01ktz and its reader init/ktz-zone as installed, chosen to follow
# for busybox-init-ktzd, the zone file, and /run as Buildroot's skeleton has it; for
# busybox-respawn-ktzd, the inittab of tests/boot/busybox-respawn.
busybox_root() {
  local tree=$1 applet
  mkdir -p "$tree/bin" "$tree/sbin" "$tree/usr/sbin" "$tree/usr/libexec" "$tree/etc/init.d" "$tree/etc/default" "$tree/fat" \
    "$tree/run"
  install -m 0755 "$busybox" "$tree/bin/busybox"
  install -m 0755 "$root/init/ktz-zone" "$tree/usr/libexec/"
  for applet in sh mount umount cat echo mkdir sleep pidof kill; do ln -s busybox "$tree/bin/$applet"; done
  ln -s ../bin/busybox "$tree/sbin/init"
  cp "$work/$2/ktz" "$work/$2/ktzd" "$tree/usr/sbin/"
  cp "$here/busybox-init/inittab" "$here/busybox-init/fstab" "$tree/etc/"
  [ "$3" != busybox-respawn-ktzd ] || cp "$here/busybox-respawn/inittab" "$tree/etc/"
  cp "$here/busybox-init/rcS" "$here/busybox-init/S10fat" "$tree/etc/init.d/"
  if [ "$3" = busybox-init-ktzd ]; then
    sed 's/^FOLLOW=no$/FOLLOW=yes/' "$root/init/S01ktz" >"$tree/etc/init.d/S01ktz"
    chmod 0755 "$tree/etc/init.d/S01ktz"
  else
    cp "$root/init/S01ktz" "$tree/etc/init.d/S01ktz"
  fi
  echo "KTZ_ZONE=$(zone_for "$3")" >"$tree/etc/default/ktz"
}
