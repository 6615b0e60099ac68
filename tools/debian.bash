# Debian's packages for the booted guests and the tools that read Debian's kernels, sourced by
# tests/boot/run and tools/record-readers: each package downloaded once into the cache, KTZ_CACHE
# (~/.cache/ktz by default), which removing build/ leaves alone; a kernel unpacked once, with the
# modules the guests load. A suite other than this machine's own (trixie, for riscv64's kernel)
# is read through a private apt configuration of its own in the cache: its own sources file
# naming the same archive, its own lists and package cache, so that this machine's package
# state is never touched.
cache=${KTZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ktz}
mkdir -p "$cache"

# The modules each kind of guest loads, wherever the kernel has them as modules, with those they
# depend on: FAT's, the firewall's time rules in both its frameworks, exFAT's, and what else the
# rules that OpenWrt's fw4 writes need (connection tracking, reject, NAT chains).
module_groups=(
  'fat loop fat vfat nls_cp437 nls_ascii'
  'firewall x_tables ip_tables iptable_filter xt_tcpudp xt_time nfnetlink nf_tables nft_compat'
  'exfat loop exfat'
  'fw4 nfnetlink nf_tables nf_conntrack nft_ct nf_reject_ipv4 nf_reject_ipv6 nft_reject nft_reject_inet nf_nat nft_chain_nat'
)

# debian_apt SUITE DEB_ARCH COMMAND ARGS...: apt-get or apt-cache (COMMAND) for SUITE: this
# machine's own configuration for "", else the private one, updated once.
debian_apt() {
  local suite=$1 arch=$2 command=$3
  shift 3
  if [ -z "$suite" ]; then
    "$command" "$@"
    return
  fi
  local dir=$cache/apt-$suite-$arch
  local options=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "Dir::State::Status=$dir/status"
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o APT::Sandbox::User=root)
  if [ ! -e "$dir/updated" ]; then
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    : >"$dir/status"
    # The archive that this machine's own suite comes from, with the other suite.
    local archive
    archive=$(. /etc/os-release && apt-get indextargets --format '$(RELEASE) $(REPO_URI)' |
      awk -v suite="$VERSION_CODENAME" '$1 == suite { print $2; exit }')
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${archive:-http://deb.debian.org/debian/} $suite main" \
      >"$dir/sources.list"
    apt-get "${options[@]}" update -q >&2 && touch "$dir/updated" || return 1
  fi
  "$command" "${options[@]}" "$@"
}

# debian_package SUITE DEB_ARCH PACKAGE: Debian's PACKAGE for DEB_ARCH (or for all), downloaded once
# into $cache/debs; prints its path.
debian_package() {
  mkdir -p "$cache/debs"
  local found
  found=$(cached_deb "$2" "$3")
  if [ -z "$found" ]; then
    # A package for all architectures has no candidate for one.
    (cd "$cache/debs" && { debian_apt "$1" "$2" apt-get download -q -o APT::Sandbox::User=root "$3:$2" ||
       debian_apt "$1" "$2" apt-get download -q -o APT::Sandbox::User=root "$3:all"; } >&2 2>/dev/null) || return 1
    found=$(cached_deb "$2" "$3")
  fi
  echo "$found"
}

# cached_deb DEB_ARCH PACKAGE: the cached deb of PACKAGE for DEB_ARCH or for all, if there is one.
cached_deb() {
  local file
  for file in "$cache/debs/${2}_"*"_$1.deb" "$cache/debs/${2}_"*"_all.deb"; do
    if [ -s "$file" ]; then
      echo "$file"
      return
    fi
  done
}

# kernel_image SUITE DEB_ARCH META: the kernel package that Debian's meta package META depends on.
kernel_image() {
  local image
  image=$(debian_apt "$1" "$2" apt-cache depends "$3:$2" | sed -n 's/^  Depends: \(linux-image-[^ :]*\).*$/\1/p' | head -1)
  if [ -z "$image" ]; then
    echo "no kernel found for $3:$2${1:+ in $1}" >&2
    return 1
  fi
  echo "$image"
}

# kernel_package SUITE DEB_ARCH IMAGE: the package holding IMAGE's modules, downloaded: the signed
# images' modules are the unsigned package's, and not every architecture has a signed image.
kernel_package() {
  local pkg=$3-unsigned
  [ -n "$(debian_apt "$1" "$2" apt-cache show "$pkg:$2" 2>/dev/null)" ] || pkg=$3
  debian_package "$1" "$2" "$pkg"
}

# module_field FILE FIELD: a field of a kernel module's .modinfo, compressed or not.
module_field() {
  case $1 in *.xz) xz -dc "$1" ;; *) cat "$1" ;; esac | tr '\0' '\n' | sed -n "s/^$2=//p" | head -1
}

# module_order TREE NAME...: the files of modules NAME... under TREE (an unpacked kernel package,
# its modules in lib/modules or, merged into /usr, usr/lib/modules), each after those it depends
# on, one a line; a module the kernel has built in has no file, and none is named.
module_order() {
  local tree=$1 name file
  shift
  declare -A seen=()
  visit() {
    local name=${1//-/_} file dep
    [ -z "${seen[$name]:-}" ] || return 0
    seen[$name]=1
    file=$(find "$tree" \( -name "$name.ko" -o -name "$name.ko.xz" -o -name "${name//_/-}.ko" -o \
      -name "${name//_/-}.ko.xz" \) -print -quit)
    [ -n "$file" ] || return 0
    for dep in $(module_field "$file" depends | tr ',' ' '); do visit "$dep"; done
    echo "$file"
  }
  for name in "$@"; do visit "$name"; done
}

# kernel SUITE DEB_ARCH META: the kernel that META depends on, unpacked once into
# $cache/kernels/IMAGE: the kernel as vmlinuz, and in modules/ the modules of each group with an
# order file GROUP.order, their file names in load order. Prints that directory.
kernel() {
  local image package group whole=yes
  image=$(kernel_image "$@") || return 1
  local dir=$cache/kernels/$image
  for group in "${module_groups[@]}"; do [ -e "$dir/modules/${group%% *}.order" ] || whole=no; done
  if [ ! -s "$dir/vmlinuz" ] || [ $whole = no ]; then
    rm -rf "$dir" && mkdir -p "$dir/modules"
    package=$(kernel_package "$1" "$2" "$image") && dpkg-deb -x "$package" "$dir/package" || return 1
    for group in "${module_groups[@]}"; do
      read -r -a words <<<"$group"
      module_order "$dir/package" "${words[@]:1}" | while read -r file; do
        cp "$file" "$dir/modules/"
        basename "$file"
      done >"$dir/modules/${words[0]}.order"
    done
    mv "$(find "$dir/package/boot" -name 'vmlinu[xz]-*' -print -quit)" "$dir/vmlinuz.part"
    rm -rf "$dir/package"
    mv "$dir/vmlinuz.part" "$dir/vmlinuz"
  fi
  echo "$dir"
}
