# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The OpenRC guest's root. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# openrc_root TREE KTZ_BUILD: this machine's OpenRC, every file of Debian's package with the
# libraries of its programs, dash as /bin/sh and the programs its scripts run; ktzd; the Alpine
# package's init script and conf.d file, ktzd in the default runlevel, for Europe/Berlin; the user
# ktz, as its pre-install makes it.
openrc_root() {
  local tree=$1 file
  usr_root "$tree"
  for file in /usr/bin/dash /usr/bin/grep /usr/bin/cat /usr/bin/touch; do copy_program "$tree" "$file"; done
  ln -s dash "$tree/usr/bin/sh"
  mkdir -p "$tree/var" "$tree/etc/insserv.conf.d" && ln -s ../run "$tree/var/run"
  while read -r file; do
    if [ ! -f "$file" ] || [ -L "$file" ]; then continue; fi
    mkdir -p "$tree$(dirname "$file")"
    if head -c4 "$file" | grep -q ELF; then copy_program "$tree" "$file"; else cp "$file" "$tree$file"; fi
  done < <(dpkg -L openrc)
  cp "$work/$2/ktzd" "$tree/usr/sbin/"
  mkdir -p "$tree/etc/init.d" "$tree/etc/conf.d" "$tree/etc/runlevels/default"
  install -m 0755 "$root/firmware/alpine/ktz/ktzd.initd" "$tree/etc/init.d/ktzd"
  sed 's/^KTZ_ZONE=$/KTZ_ZONE=Europe\/Berlin/' "$root/firmware/alpine/ktz/ktzd.confd" >"$tree/etc/conf.d/ktzd"
  ln -s /etc/init.d/ktzd "$tree/etc/runlevels/default/ktzd"
  printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'ktz:x:100:101:Kernel timezone record:/:/sbin/nologin' >"$tree/etc/passwd"
  printf '%s\n' 'root:x:0:' 'ktz:x:101:' >"$tree/etc/group"
  : >"$tree/etc/insserv.conf"  # Debian's OpenRC reads the scripts' LSB headers with insserv's
}
