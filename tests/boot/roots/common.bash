# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# What the root builders share: the zone each init system sets, programs copied with their
# libraries, a merged /usr. Sourced by tests/boot/run, whose $root, $here, $work, $cache and
# $busybox they use.

# The zone each init system's guest sets: one without summer time for ktz set, one with it for
# ktzd, whose check knows both by their POSIX TZ strings.
zone_for() { case $1 in *-ktzd) echo Europe/Berlin ;; *) echo Asia/Taipei ;; esac; }

# copy_program TREE PROGRAM: PROGRAM and the libraries ldd names, at their /usr paths, as on a
# merged /usr.
copy_program() {
  local file to
  for file in "$2" $(ldd "$2" | grep -o '/[^ ]*'); do
    case $file in /usr/*) to=$file ;; *) to=/usr$file ;; esac
    mkdir -p "$1$(dirname "$to")"
    cp -L "$file" "$1$to"
  done
}

# usr_root TREE: the directories of a merged /usr, bin, sbin, lib and lib64 its links.
usr_root() {
  local link
  mkdir -p "$1/usr/bin" "$1/usr/sbin" "$1/usr/lib64" "$1/etc" "$1/run"
  for link in bin sbin lib lib64; do ln -s "usr/$link" "$1/$link"; done
}
