# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The Buildroot guests' root: the image Buildroot itself built with the package
# (tests/firmware/buildroot.bash), as its rootfs.tar holds it, with the check added. Sourced by
# tests/boot/run, whose $root, $here, $work and $cache they use.

# The output directory of each kind's image, by kind.
declare -A buildroot_images=()

# buildroot_image KIND: builds, where it is not yet, the image KIND boots: for buildroot-ktz, the
# table's zone (Asia/Taipei) written by ktz set, against glibc; for buildroot-ktzd, ktzd following
# Europe/Berlin, static against musl. Prints its output directory.
buildroot_image() {
  case $1 in
    buildroot-ktz) buildroot_build glibc-table glibc n Asia/Taipei ;;
    buildroot-ktzd) buildroot_build musl-follow musl y Europe/Berlin ;;
  esac
}

# buildroot_root TREE KIND: the image that buildroot_image built before the guests started
# (buildroot_images), unpacked, its own inittab, rcS, S01ktz and zone file as
# Buildroot wrote them; added, tests/boot/buildroot/S10fat, which mounts the FAT file system after
# S01ktz, and the check, run by BusyBox init once rcS is done, which powers the guest off.
buildroot_root() {
  tar -C "$1" -xf "${buildroot_images[$2]}/images/rootfs.tar"
  install -m 0755 "$here/buildroot/S10fat" "$1/etc/init.d/S10fat"
  sed -i 's|^::sysinit:/etc/init.d/rcS$|&\n::sysinit:/init check|' "$1/etc/inittab"
  grep -qx '::sysinit:/init check' "$1/etc/inittab"
}
