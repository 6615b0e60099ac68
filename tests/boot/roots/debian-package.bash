# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The Debian package guest's package, Debian 12 and root. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# debian_package_build: what the Debian package guest installs, made once before the guests start
# side by side: the package, built by dpkg-buildpackage from a copy of the tree, as $work/ktz.deb;
# Debian 12 as debootstrap installs it (minbase, with systemd as init and tzdata), its documentation
# and apt's lists dropped, kept as a tarball in the cache.
debian_package_build() {
  local tarball=$cache/debian-bookworm-systemd-sysv.tar src=$work/deb/ktz-1.0.0
  [ -z "$debian_package_built" ] || return 0
  debian_package_built=yes
  rm -rf "$work/deb" "$work/ktz.deb"
  "$root/tools/release-tree" "$src"
  (cd "$src" && dpkg-buildpackage -us -uc -b) >"$work/deb.log" 2>&1
  mv "$work/deb/ktz_1.0.0_amd64.deb" "$work/ktz.deb"
  rm -rf "$work/deb"
  [ ! -f "$tarball" ] || return 0
  local dir=$work/debootstrap
  rm -rf "$dir"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,tzdata,init-system-helpers bookworm "$dir" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1
  rm -rf "$dir"/usr/share/{doc,man,locale,info} "$dir"/var/cache/apt/* "$dir"/var/lib/apt/lists/*
  tar -C "$dir" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$dir"
}

# debian_package_root TREE: the cached Debian 12, /etc/localtime Europe/Berlin's as a German
# user's installer leaves it, /etc/default/ktz absent, and the package as /ktz.deb; as default
# target the check, which installs it; a drop-in that counts ktzd.service's starts in
# /run/ktzd-starts.
debian_package_built=
debian_package_root() {
  local tree=$1 units=$1/etc/systemd/system
  tar -C "$tree" -xf "$cache/debian-bookworm-systemd-sysv.tar"
  ln -sf /usr/share/zoneinfo/Europe/Berlin "$tree/etc/localtime"
  echo Europe/Berlin >"$tree/etc/timezone"
  cp "$work/ktz.deb" "$tree/ktz.deb"
  mkdir -p "$units/ktzd.service.d"
  printf '%s\n' '[Service]' "ExecStartPost=+/bin/sh -c 'echo started >>/run/ktzd-starts'" \
    >"$units/ktzd.service.d/count.conf"
  printf '%s\n' '[Unit]' 'Description=The package test' 'Wants=debian-package-check.service' \
    >"$units/debian-package-check.target"
  printf '%s\n' '[Unit]' 'Description=The package test, which installs the package' 'After=sysinit.target' \
    '[Service]' 'Type=oneshot' 'ExecStart=/init check' 'StandardOutput=tty' 'TTYPath=/dev/console' \
    >"$units/debian-package-check.service"
  ln -sf debian-package-check.target "$units/default.target"
}
