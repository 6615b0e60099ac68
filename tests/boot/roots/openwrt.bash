# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The OpenWrt guest's root: OpenWrt's own userspace, built from the sources of the shared vendor
# directory (../shared/vendor/openwrt: libubox, ubus, uci, udebug, ucode, procd with ujail, fw4)
# with Debian's gcc, glibc and json-c, and laid out as an OpenWrt image lays it out, with the ktz
# package installed by its Makefile's install recipe. Sourced by tests/boot/run, whose $root,
# $here, $work, $cache and $vendor it uses.

openwrt_src=$vendor/openwrt

# openwrt_project BUILD PROJECT DEB_ARCH: PROJECT's archive unpacked into BUILD, our patches for
# Debian 12 applied (tests/boot/openwrt/PROJECT-*.patch), configured for DEB_ARCH (with Debian's
# cross gcc and json-c for arm64), built and installed into BUILD/stage, where the projects after
# it find it, its output in BUILD/PROJECT.log. In its source tree, as procd's custom commands run
# its scripts from there.
openwrt_project() {
  local src=$1/$2 stage=$1/stage patch options=() cross=()
  mkdir -p "$src"
  tar -C "$src" --strip-components=1 -xzf "$(echo "$openwrt_src/$2"-*.tar.gz)"
  for patch in "$here/openwrt/$2"-*.patch; do
    [ ! -e "$patch" ] || patch -d "$src" -p1 <"$patch" >>"$1/$2.log" || return 1
  done
  case $2 in
    libubox | ubus) options=(-DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF) ;;
    uci) options=(-DBUILD_LUA=OFF) ;;
    # fw4 needs neither rtnl nor nl80211, which want libnl-tiny, which Debian lacks.
    ucode) options=(-DRTNL_SUPPORT=OFF -DNL80211_SUPPORT=OFF -DZLIB_SUPPORT=OFF -DDIGEST_SUPPORT=OFF) ;;
    procd) options=(-DJAIL_SUPPORT=ON) ;;
  esac
  [ "$3" != arm64 ] || cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
    -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++)
  (cd "$src" && PKG_CONFIG_LIBDIR=/usr/lib/$(openwrt_triplet "$3")/pkgconfig:/usr/share/pkgconfig \
     cmake . -G Ninja "${cross[@]}" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
     -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_C_FLAGS="-I$stage/usr/include" \
     -DCMAKE_EXE_LINKER_FLAGS="-L$stage/usr/lib -Wl,-rpath-link,$stage/usr/lib" \
     -DCMAKE_SHARED_LINKER_FLAGS="-L$stage/usr/lib -Wl,-rpath-link,$stage/usr/lib" \
     -DCMAKE_MODULE_LINKER_FLAGS="-L$stage/usr/lib" "${options[@]}" &&
   ninja && DESTDIR=$stage ninja install) >>"$1/$2.log" 2>&1
}

# openwrt_triplet DEB_ARCH: Debian's multiarch triplet for DEB_ARCH.
openwrt_triplet() {
  case $1 in arm64) echo aarch64-linux-gnu ;; *) echo x86_64-linux-gnu ;; esac
}

# openwrt_stage DEB_ARCH: where the projects for DEB_ARCH are staged, in the cache, one for each
# set of archives, patches and of these recipes.
openwrt_stage() {
  echo "$cache/openwrt-$1-$({ cat "$openwrt_src"/*.tar.gz "$here"/openwrt/*.patch
    declare -f openwrt_project openwrt_userland openwrt_triplet; } | sha256sum | cut -c1-16)"
}

# openwrt_userland DEB_ARCH: the six projects that build, in the order each needs the ones before,
# into their stage for DEB_ARCH, once. fw4 is ucode, and needs no build.
openwrt_userland() {
  local stage build project
  # What openwrt_root takes from Debian, fetched before the guests build their roots side by side.
  busybox "$1" >/dev/null && busybox amd64 >/dev/null && debian_package "" "$1" util-linux >/dev/null || return 1
  if [ ! -d "$openwrt_src" ]; then
    echo "tests/boot/run: no $openwrt_src, OpenWrt's sources, which the openwrt guest is built from (KTZ_VENDOR names the directory that holds it)" >&2
    return 1
  fi
  stage=$(openwrt_stage "$1")
  [ ! -d "$stage/usr/sbin" ] || return 0
  build=$(mktemp -d "$cache/openwrt-build.XXXXXX")
  for project in libubox ubus uci ucode udebug procd; do
    if ! openwrt_project "$build" "$project" "$1"; then
      echo "tests/boot/run: OpenWrt's $project did not build for $1: see $build/$project.log" >&2
      return 1
    fi
  done
  rm -rf "$stage" && mv "$build/stage" "$stage" && rm -rf "$build"
}

# openwrt_root TREE KTZ_BUILD DEB_ARCH: OpenWrt's userspace for DEB_ARCH at the paths of an
# image's (procd's init as /sbin/init, procd, ubusd, ujail, uci, ubus, ucode, jshn), with the
# libraries each needs, BusyBox for the shell and its applets, util-linux's flock, which procd.sh
# and fw4 lock with and Debian's BusyBox lacks, Debian's nft for fw4 (the firewall guests'
# userland); base-files' shell files from the vendor directory; fw4's own files; the guest's
# files (tests/boot/openwrt/root, some of them stand-ins of OpenWrt's, as their files say); the
# zoneinfo packages' Europe/Berlin and Asia/Taipei; the users an image has, ktz the one the
# package's USERID asks for; and the ktz package, KTZ_BUILD's programs, installed by the package
# Makefile's install recipe as a router's build installs it. The image's services enabled as its
# build enables them, by rc.common's enable.
openwrt_root() {
  local tree=$1 arch=$3 file applet script pkg=$work/openwrt-pkg-$3
  usr_root "$tree"
  cp -a "$(openwrt_stage "$arch")/usr/." "$tree/usr/"
  rm -rf "$tree/usr/include" "$tree/usr/lib/pkgconfig" "$tree/usr/share/man" "$tree/usr/lib/"*.a
  install -m 0755 "$(busybox "$arch")" "$tree/usr/bin/busybox"
  # Its applets, as the same BusyBox for this machine lists them.
  mkdir -p "$pkg.host" && install -m 0755 "$(busybox amd64)" "$pkg.host/busybox"
  for applet in $("$pkg.host/busybox" --list); do
    [ -e "$tree/usr/bin/$applet" ] || [ -e "$tree/usr/sbin/$applet" ] || ln -s busybox "$tree/usr/bin/$applet"
  done
  # uci where OpenWrt's package puts it, and functions.sh calls it.
  ln -s ../bin/uci "$tree/usr/sbin/uci"
  dpkg-deb --fsys-tarfile "$(debian_package "" "$arch" util-linux)" | tar -xO ./usr/bin/flock >"$tree/usr/bin/flock"
  chmod 0755 "$tree/usr/bin/flock"
  cp "$work/firewall-$arch/usr/sbin/nft" "$tree/usr/sbin/"
  for file in "$tree"/usr/sbin/* "$tree"/usr/bin/* "$tree"/usr/lib/*.so* "$tree"/usr/lib/ucode/*.so; do
    if [ -L "$file" ] || [ ! -f "$file" ]; then continue; fi
    openwrt_libs "$tree" "$file" "$arch"
  done
  openwrt_merge "$openwrt_src/base-files" "$tree"
  openwrt_merge "$(echo "$work/openwrt-fw4/"*)/root" "$tree"
  openwrt_merge "$here/openwrt/root" "$tree"
  # /var in the tmpfs that procd mounts on /tmp, as OpenWrt's base-files link it.
  mkdir -p "$tree/etc/rc.d" "$tree/tmp" "$tree/usr/share/zoneinfo/Europe" "$tree/usr/share/zoneinfo/Asia"
  ln -s tmp "$tree/var"
  ln -s /tmp/TZ "$tree/etc/TZ"
  ln -s /tmp/localtime "$tree/etc/localtime"
  cp /usr/share/zoneinfo/Europe/Berlin "$tree/usr/share/zoneinfo/Europe/"
  cp /usr/share/zoneinfo/Asia/Taipei "$tree/usr/share/zoneinfo/Asia/"
  printf '%s\n' 'root:x:0:0:root:/root:/bin/ash' 'ubus:x:81:81:ubus:/var/run/ubus:/bin/false' \
    'ktz:x:100:100:ktz:/var:/bin/false' 'nobody:x:65534:65534:nobody:/var:/bin/false' >"$tree/etc/passwd"
  printf '%s\n' 'root:x:0:' 'ubus:x:81:' 'ktz:x:100:' 'nogroup:x:65534:' >"$tree/etc/group"
  printf '%s\n' 'passwd: files' 'group: files' >"$tree/etc/nsswitch.conf"
  # The package, as a router's build installs it: make install of KTZ_BUILD into PKG_INSTALL_DIR,
  # then Package/ktz/install into the image's root.
  rm -rf "$pkg"
  DESTDIR=$pkg cmake --install "$work/$2" --prefix /usr >/dev/null
  make -s -C "$root/firmware/openwrt/ktz" TOPDIR="$root/tests/firmware/openwrt-sdk" \
    INCLUDE_DIR="$root/tests/firmware/openwrt-sdk/include" PKG_INSTALL_DIR="$pkg" IPKG_ROOT="$tree" ktz-install
  # As OpenWrt's image build enables them: under the build host's bash, from the root.
  for script in boot system firewall ktzd ktzcheck; do
    (cd "$tree" && IPKG_INSTROOT=$tree bash ./etc/rc.common "./etc/init.d/$script" enable) >>"$pkg.log" 2>&1
  done
}

# openwrt_libs TREE FILE DEB_ARCH: the libraries that FILE needs, and those these need, from
# Debian's for DEB_ARCH (this machine's, the :arm64 packages', the firewall guests' userland), in
# TREE's /usr/lib as OpenWrt keeps every library, not under Debian's multiarch directory, where
# ujail, which mounts into a jail what a program needs, looks for none; the dynamic linker at its
# own path.
openwrt_libs() {
  local tree=$1 triplet soname dir found interp
  readelf -h "$2" >/dev/null 2>&1 || return 0  # a script
  triplet=$(openwrt_triplet "$3")
  for soname in $(readelf -dW "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ ! -e "$tree/usr/lib/$soname" ] || continue
    found=
    for dir in "/usr/lib/$triplet" "/lib/$triplet"; do
      if [ -e "$dir/$soname" ]; then
        found=$dir/$soname
      elif [ -e "$(in_tree "$work/firewall-$3" "$dir/$soname")" ]; then
        found=$(in_tree "$work/firewall-$3" "$dir/$soname")
      fi
      [ -z "$found" ] || break
    done
    [ -n "$found" ] || { echo "tests/boot/run: $soname, which ${2##*/} needs, not found for $3" >&2; return 1; }
    cp -L "$found" "$tree/usr/lib/$soname"
    openwrt_libs "$tree" "$tree/usr/lib/$soname" "$3" || return 1
  done
  interp=$(readelf -lW "$2" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  [ -z "$interp" ] || [ -e "$tree/usr$interp" ] || cp -L "$interp" "$tree/usr$interp"
}

# openwrt_merge FROM TREE: FROM's files into TREE, whose links to directories (bin, lib of a merged
# /usr) stay links.
openwrt_merge() {
  tar -C "$1" -cf - . | tar -C "$2" --keep-directory-symlink -xf -
}

# openwrt_fw4: fw4's archive unpacked once for the run, into $work/openwrt-fw4.
openwrt_fw4() {
  rm -rf "$work/openwrt-fw4" && mkdir -p "$work/openwrt-fw4"
  tar -C "$work/openwrt-fw4" -xzf "$(echo "$openwrt_src"/firewall4-*.tar.gz)"
}
