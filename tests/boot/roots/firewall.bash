# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The firewall guests' userland and root. Sourced by tests/boot/run,
# whose $root, $here, $work, $cache and $busybox they use.

# firewall_userland DEB_ARCH: Debian's iptables and nftables for DEB_ARCH and the packages they
# depend on, unpacked once into $work/firewall-DEB_ARCH, before the guests start side by side.
firewall_userland() {
  local dir=$work/firewall-$1 pkg
  [ ! -d "$dir" ] || return 0
  rm -rf "$dir.part" && mkdir -p "$dir.part"
  for pkg in $(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
                 --no-replaces --no-enhances --no-pre-depends "iptables:$1" "nftables:$1" | grep -v '^[ <]' | sort -u); do
    dpkg-deb -x "$(debian_package "" "$1" "${pkg%%:*}")" "$dir.part"
  done
  mv "$dir.part" "$dir"
}

# in_tree DIR PATH: PATH of the unpacked tree DIR with its links followed inside DIR, as the
# machine it is for would follow them: the debs hold absolute ones.
in_tree() {
  local path=$2 target n=0
  while [ -L "$1$path" ] && [ $n -lt 20 ]; do
    target=$(readlink "$1$path")
    case $target in /*) path=$target ;; *) path=$(dirname "$path")/$target ;; esac
    n=$((n + 1))
  done
  echo "$1$path"
}

# firewall_root TREE KTZ_BUILD DEB_ARCH: ktzd, and of the firewall's userland the three programs,
# the iptables extensions the rules use, the libraries they all need and the loader; no more.
firewall_root() {
  local tree=$1 from=$work/firewall-$3 triplet file soname interp
  case $3 in arm64) triplet=aarch64-linux-gnu ;; amd64) triplet=x86_64-linux-gnu ;; esac
  usr_root "$tree"
  mkdir -p "$tree/usr/lib/$triplet/xtables"
  cp "$work/$2/ktzd" "$tree/ktzd"
  cp "$from/usr/sbin/xtables-legacy-multi" "$from/usr/sbin/xtables-nft-multi" "$from/usr/sbin/nft" "$tree/usr/sbin/"
  ln -s xtables-legacy-multi "$tree/usr/sbin/iptables-legacy"
  ln -s xtables-nft-multi "$tree/usr/sbin/iptables-nft"
  for file in libxt_udp.so libxt_time.so libxt_standard.so; do
    cp "$from/usr/lib/$triplet/xtables/$file" "$tree/usr/lib/$triplet/xtables/"
  done
  cp "$from/etc/protocols" "$tree/etc/"
  # The libraries they need, and those these need, from the unpacked tree.
  local todo=("$tree"/usr/sbin/xtables-* "$tree/usr/sbin/nft" "$tree/usr/lib/$triplet/xtables/"*)
  while [ ${#todo[@]} -gt 0 ]; do
    file=${todo[0]} && todo=("${todo[@]:1}")
    for soname in $(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ ! -e "$tree/usr/lib/$triplet/$soname" ] || continue
      cp "$(in_tree "$from" "/lib/$triplet/$soname" 2>/dev/null)" "$tree/usr/lib/$triplet/$soname" 2>/dev/null ||
        cp "$(in_tree "$from" "/usr/lib/$triplet/$soname")" "$tree/usr/lib/$triplet/$soname"
      todo+=("$tree/usr/lib/$triplet/$soname")
    done
  done
  interp=$(readelf -lW "$tree/usr/sbin/nft" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  cp "$(in_tree "$from" "$interp")" "$tree/usr$interp"
}
