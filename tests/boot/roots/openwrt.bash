# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# The OpenWrt guest's root: OpenWrt's own userspace, built from the sources of the shared vendor
# directory (../shared/vendor/openwrt: libubox, ubus, uci, udebug, ucode, procd with ujail, fw4)
# with Debian's gcc, glibc and json-c, and laid out as an OpenWrt image lays it out, with the ktz
# package installed by its Makefile's install recipe. Sourced by tests/boot/run, whose $root,
# $here, $work, $cache and $vendor it uses.

openwrt_src=$vendor/openwrt

# openwrt_project BUILD PROJECT: PROJECT's archive unpacked into BUILD, our patches for Debian 12
# applied (tests/boot/openwrt/PROJECT-*.patch), configured, built and installed into BUILD/stage,
# where the projects after it find it, its output in BUILD/PROJECT.log. In its source tree, as
# procd's custom commands run its scripts from there.
openwrt_project() {
  local src=$1/$2 stage=$1/stage patch options=()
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
  (cd "$src" && cmake . -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
     -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_C_FLAGS="-I$stage/usr/include" \
     -DCMAKE_EXE_LINKER_FLAGS="-L$stage/usr/lib -Wl,-rpath-link,$stage/usr/lib" \
     -DCMAKE_SHARED_LINKER_FLAGS="-L$stage/usr/lib -Wl,-rpath-link,$stage/usr/lib" \
     -DCMAKE_MODULE_LINKER_FLAGS="-L$stage/usr/lib" "${options[@]}" &&
   ninja && DESTDIR=$stage ninja install) >>"$1/$2.log" 2>&1
}

# openwrt_userland: the six projects that build, in the order each needs the ones before, into a
# stage under the cache, once for each set of archives, patches and of these recipes; sets
# openwrt_stage. fw4 is ucode, and needs no build.
openwrt_userland() {
  local key build project
  if [ ! -d "$openwrt_src" ]; then
    echo "tests/boot/run: no $openwrt_src, OpenWrt's sources, which the openwrt guest is built from (KTZ_VENDOR names the directory that holds it)" >&2
    return 1
  fi
  key=$({ cat "$openwrt_src"/*.tar.gz "$here"/openwrt/*.patch; declare -f openwrt_project openwrt_userland; } |
        sha256sum | cut -c1-16)
  openwrt_stage=$cache/openwrt-$key
  [ ! -d "$openwrt_stage/usr/sbin" ] || return 0
  build=$(mktemp -d "$cache/openwrt-build.XXXXXX")
  for project in libubox ubus uci ucode udebug procd; do
    if ! openwrt_project "$build" "$project"; then
      echo "tests/boot/run: OpenWrt's $project did not build: see $build/$project.log" >&2
      return 1
    fi
  done
  rm -rf "$openwrt_stage" && mv "$build/stage" "$openwrt_stage" && rm -rf "$build"
}

# openwrt_root TREE KTZ_BUILD: OpenWrt's userspace at the paths of an image's (procd's init as
# /sbin/init, procd, ubusd, ujail, uci, ubus, ucode, jshn), with the libraries each needs, BusyBox
# for the shell and its applets, util-linux's flock, which procd.sh and fw4 lock with and
# Debian's BusyBox lacks, Debian's nft for fw4; base-files' shell files from the vendor
# directory; fw4's own files; the guest's files (tests/boot/openwrt/root, two of them stand-ins of
# OpenWrt's, as their files say); the zoneinfo packages' Europe/Berlin and Asia/Taipei; the users
# an image has, ktz the one the package asks for; and the ktz package, KTZ_BUILD's programs,
# installed by the package Makefile's install recipe as a router's build installs it. The image's
# services enabled as its build enables them, by rc.common's enable.
openwrt_root() {
  local tree=$1 file applet script
  usr_root "$tree"
  cp -a "$openwrt_stage/usr/." "$tree/usr/"
  rm -rf "$tree/usr/include" "$tree/usr/lib/pkgconfig" "$tree/usr/share/man" "$tree/usr/lib/"*.a
  for file in "$tree"/usr/sbin/* "$tree"/usr/bin/* "$tree"/usr/lib/*.so* "$tree"/usr/lib/ucode/*.so; do
    if [ -L "$file" ] || [ ! -f "$file" ]; then continue; fi
    openwrt_libs "$tree" "$file"
  done
  install -m 0755 "$(busybox amd64)" "$tree/usr/bin/busybox"
  for applet in $("$tree/usr/bin/busybox" --list); do
    [ -e "$tree/usr/bin/$applet" ] || [ -e "$tree/usr/sbin/$applet" ] || ln -s busybox "$tree/usr/bin/$applet"
  done
  # uci where OpenWrt's package puts it, and functions.sh calls it.
  ln -s ../bin/uci "$tree/usr/sbin/uci"
  for file in /usr/bin/flock /usr/sbin/nft; do
    cp "$file" "$tree$file" && openwrt_libs "$tree" "$file"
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
  rm -rf "$work/openwrt-pkg"
  DESTDIR=$work/openwrt-pkg cmake --install "$work/$2" --prefix /usr >/dev/null
  make -s -C "$root/firmware/openwrt/ktz" TOPDIR="$root/tests/firmware/openwrt-sdk" \
    INCLUDE_DIR="$root/tests/firmware/openwrt-sdk/include" PKG_INSTALL_DIR="$work/openwrt-pkg" \
    IPKG_ROOT="$tree" ktz-install
  # As OpenWrt's image build enables them: under the build host's bash, from the root.
  for script in boot system firewall ktzd ktzcheck; do
    (cd "$tree" && IPKG_INSTROOT=$tree bash ./etc/rc.common "./etc/init.d/$script" enable) \
      >>"$work/openwrt-enable.log" 2>&1
  done
}

# openwrt_libs TREE PROGRAM: the libraries of Debian's that PROGRAM needs, in TREE's /usr/lib as
# OpenWrt keeps every library, not under Debian's multiarch directory, where ujail, which mounts
# into a jail what a program needs, looks for none; the dynamic linker at its own path.
openwrt_libs() {
  local lib
  for lib in $(LD_LIBRARY_PATH=$openwrt_stage/usr/lib ldd "$2" 2>/dev/null | grep -o '/[^ ]*' | grep -v "^$openwrt_stage"); do
    case $lib in
      /lib64/*) [ -e "$1/usr$lib" ] || cp -L "$lib" "$1/usr$lib" ;;
      *) [ -e "$1/usr/lib/${lib##*/}" ] || cp -L "$lib" "$1/usr/lib/" ;;
    esac
  done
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
