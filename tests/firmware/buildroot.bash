# shellcheck shell=bash disable=SC2154 # the sourcing script's globals
# Buildroot itself builds the package: the snapshot in $KTZ_VENDOR/buildroot, offline, with an
# aarch64 external toolchain made of Debian's cross compiler and C library (glibc; musl, static),
# the package fetched from the release tarball through its own KTZ_SITE, a file:// site here, and
# checked against its ktz.hash. What Buildroot would download for an image and cannot here, it
# builds from Debian's source packages instead (docs/targets.md). Sourced by tests/firmware/run,
# which builds and checks, and by tests/boot/run, which boots the images; after tools/debian.bash
# ($cache), with $root the tree.

buildroot_snapshots=("${KTZ_VENDOR:-/nonexistent}"/buildroot/buildroot-*.tar.gz)
buildroot_snapshot=${buildroot_snapshots[0]}
# Buildroot's name of each package built from Debian's sources, and Debian's source package: the
# host tools an image needs (Debian 12's tar is older than Buildroot's minimum; the rest are
# Buildroot's own host packages), and BusyBox.
buildroot_from_debian=(tar:tar pkgconf:pkgconf m4:m4 libtool:libtool autoconf:autoconf attr:attr acl:acl
  fakeroot:fakeroot patchelf:patchelf busybox:busybox)

# buildroot_key: what the cached builds depend on but the package: the snapshot, the toolchains'
# and the configurations' recipes here, the patch, Debian's sources' versions and the package's
# recipe, but for its checksums. A build made from another is made anew.
buildroot_key() {
  # The files' checksums alone, not their paths: a copy of the tree (CI's) shares the outputs.
  { sha256sum "$buildroot_snapshot" "$root/tests/firmware/buildroot/"* "$root/firmware/buildroot/ktz/Config.in" \
      "$root/firmware/buildroot/ktz/ktz.mk" | cut -d' ' -f1
    declare -f buildroot_src buildroot_sources buildroot_toolchain buildroot_config buildroot_local_mk
    cat "$cache/buildroot-sources/versions" 2>/dev/null; } | sha256sum | cut -c1-16
}

# buildroot_src: the snapshot, unpacked once, with the package's recipe of firmware/buildroot as
# an integrator adds it (package/ktz, sourced from package/Config.in), its KTZ_SITE the file://
# site of the release tarball; prints its directory.
buildroot_src() {
  local src
  src=$cache/buildroot-src-$(sha256sum "$buildroot_snapshot" | cut -c1-12)
  if [ ! -e "$src/Makefile" ]; then
    rm -rf "$src.part" && mkdir -p "$src.part" &&
      tar -C "$src.part" --strip-components=1 -xzf "$buildroot_snapshot" &&
      grep -q '^menu "Miscellaneous"$' "$src.part/package/Config.in" &&
      sed -i '/^menu "Miscellaneous"$/i source "package/ktz/Config.in"' "$src.part/package/Config.in" &&
      rm -rf "$src" && mv "$src.part" "$src" || return 1
  fi
  # Put in place only where it differs: another output's make may be reading it.
  rm -rf "$src.ktz" && cp -r "$root/firmware/buildroot/ktz" "$src.ktz" &&
    sed -i "s|^KTZ_SITE = .*|KTZ_SITE = file://$cache/buildroot-site|" "$src.ktz/ktz.mk" || return 1
  if diff -rq "$src.ktz" "$src/package/ktz" >/dev/null 2>&1; then
    rm -rf "$src.ktz"
  else
    rm -rf "$src/package/ktz" && mv "$src.ktz" "$src/package/ktz" || return 1
  fi
  echo "$src"
}

# buildroot_site: the release tarball of this tree in the package's file:// site, put there where
# it differs, and Buildroot's download of the one before removed then, whose checksum is no
# longer the recipe's; prints the tarball's path in the site.
buildroot_site() {
  local tarball site=$cache/buildroot-site
  tarball=$("$root/tools/release-tarball" 2>/dev/null | tail -1) || return 1
  mkdir -p "$site"
  if ! cmp -s "$tarball" "$site/${tarball##*/}"; then
    cp "$tarball" "$site/${tarball##*/}.part" && mv "$site/${tarball##*/}.part" "$site/${tarball##*/}" &&
      rm -rf "$cache/buildroot-dl/ktz" || return 1
  fi
  echo "$site/${tarball##*/}"
}

# buildroot_sources: Debian's source packages of buildroot_from_debian, unpacked once without
# Debian's patches into $cache/buildroot-sources/NAME, through a private apt configuration naming
# the source archives of this machine's own; musl-compat-headers' NetBSD queue.h, which Debian
# has not, from glibc's BSD one; patchelf with Buildroot's --make-rpath-relative patch, ported;
# automake's tarball, which Debian's is byte for byte, into the download directory.
buildroot_sources() {
  local dir=$cache/buildroot-sources apt=$cache/apt-sources entry pkg
  [ ! -e "$dir/versions" ] || return 0
  if [ ! -e "$apt/updated" ]; then
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" && : >"$apt/status"
    apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' | sort -u |
      while read -r uri suite; do
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
      done >"$apt/sources.list"
  fi
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::Status=$apt/status"
    -o APT::Sandbox::User=root)
  if [ ! -e "$apt/updated" ]; then
    apt-get "${options[@]}" update -q >&2 && touch "$apt/updated" || return 1
  fi
  rm -rf "$dir" && mkdir -p "$dir/debs" "$cache/buildroot-dl/automake"
  # shellcheck disable=SC2046 # the packages' names, one word each
  (cd "$dir/debs" && apt-get "${options[@]}" source --download-only -q \
    $(for entry in "${buildroot_from_debian[@]}"; do echo "${entry#*:}"; done) automake-1.16) >"$dir/fetch.log" 2>&1 ||
    { echo "apt-get source failed: see $dir/fetch.log" >&2 && return 1; }
  for entry in "${buildroot_from_debian[@]}"; do
    pkg=${entry#*:}
    # Debian's signatures are not checked: apt checked the archive's, and the files' checksums.
    dpkg-source --no-check --skip-patches -x "$dir/debs/${pkg}_"*.dsc "$dir/${entry%%:*}" >>"$dir/fetch.log" 2>&1 ||
      { echo "dpkg-source -x $pkg failed: see $dir/fetch.log" >&2 && return 1; }
    basename "$dir/debs/${pkg}_"*.dsc >>"$dir/versions.part"
  done
  patch -s -d "$dir/patchelf" -p1 <"$root/tests/firmware/buildroot/patchelf-0.14.3.patch" || return 1
  mkdir -p "$dir/musl-compat-headers"
  cp /usr/aarch64-linux-gnu/include/sys/queue.h "$dir/musl-compat-headers/queue.h"
  tar -xzOf "$buildroot_snapshot" --wildcards '*/package/musl-compat-headers/cdefs.h' >"$dir/musl-compat-headers/cdefs.h"
  cp "$dir/debs/automake-1.16_1.16.5.orig.tar.xz" "$cache/buildroot-dl/automake/automake-1.16.5.tar.xz"
  mv "$dir/versions.part" "$dir/versions"
}

# buildroot_toolchain glibc|musl: an external toolchain that Buildroot takes as a custom one,
# once: Debian's aarch64 cross gcc and g++, through wrappers that pass the sysroot (a copy of
# Debian's cross C library and kernel headers, as Buildroot wants a sysroot laid out), searched
# first for the C library (-B: Buildroot finds the sysroot from libc.a's path), and say so to
# Buildroot's check of a distribution's compiler; for musl, musl-dev:arm64's sysroot and
# musl-gcc's settings for gcc, with the sysroot in force (%R) in place of their fixed paths, and
# no C++ library, which Debian has not for musl: its headers are off and its archive
# empty, as the package needs neither.
# Prints the toolchain's directory.
buildroot_toolchain() {
  local tc tool dir option settings
  # Made anew where this recipe changes.
  tc=$cache/buildroot-toolchain-$1-$(declare -f buildroot_toolchain | sha256sum | cut -c1-12)
  if [ ! -e "$tc/done" ]; then
    find "$cache" -maxdepth 1 -name "buildroot-toolchain-$1*" ! -name "${tc##*/}" -exec rm -rf {} +
    rm -rf "$tc" && mkdir -p "$tc/bin" "$tc/sysroot/usr"
    if [ "$1" = glibc ]; then
      cp -a /usr/aarch64-linux-gnu/include /usr/aarch64-linux-gnu/lib "$tc/sysroot/usr/"
      ln -s usr/lib "$tc/sysroot/lib"
      # The C library's linker script names its files at Debian's paths: by name alone, ld
      # finds them in its search path, the sysroot's or the staging directory's.
      grep -l 'GNU ld script' "$tc/sysroot/usr/lib/"*.so | xargs sed -i 's|/usr/aarch64-linux-gnu/lib/||g'
      printf '%s\n' "--sysroot=$tc/sysroot" "-B$tc/sysroot/usr/lib/" >"$tc/options"
    else
      mkdir -p "$tc/sysroot/usr/include"
      cp -a /usr/include/aarch64-linux-musl/. "$tc/sysroot/usr/include/"
      for dir in $(dpkg -L linux-libc-dev-arm64-cross | sed -n 's|^/usr/aarch64-linux-gnu/include/\([^/]*\)$|\1|p'); do
        cp -a "/usr/aarch64-linux-gnu/include/$dir" "$tc/sysroot/usr/include/"
      done
      # Debian's musl wrapper is one line, exec gcc "$@" OPTION FILE: FILE holds musl-gcc's
      # settings for gcc, copied with the sysroot in force (%R) in place of its fixed paths.
      read -r option settings < <(sed -n 's/^exec .*"\$@" \(-[a-z]*\) "\(.*\)"$/\1 \2/p' /usr/bin/aarch64-linux-musl-gcc)
      if [ -z "$settings" ] || [ ! -f "$settings" ]; then
        echo "no settings file of musl-gcc's in /usr/bin/aarch64-linux-musl-gcc: install Debian's musl-dev:arm64" >&2
        return 1
      fi
      cp -a /usr/lib/aarch64-linux-musl "$tc/sysroot/usr/lib" && rm "$tc/sysroot/usr/lib/${settings##*/}"
      # g++ links -lstdc++: an archive with nothing in it, so that a program needing the C++
      # library fails to link, and one needing none links.
      ar rc "$tc/sysroot/usr/lib/libstdc++.a"
      ln -s usr/lib "$tc/sysroot/lib"
      sed -e 's|/usr/include/aarch64-linux-musl|%R/usr/include|g; s|/usr/lib/aarch64-linux-musl|%R/usr/lib|g' \
        "$settings" >"$tc/musl-gcc-settings"
      printf '%s\n' "--sysroot=$tc/sysroot" "-B$tc/sysroot/usr/lib/" "$option" "$tc/musl-gcc-settings" >"$tc/options"
    fi
    for tool in gcc g++ cpp; do
      cat >"$tc/bin/aarch64-linux-gnu-$tool" <<EOF
#!/bin/sh
# Debian's aarch64-linux-gnu-$tool with this toolchain's sysroot (tests/firmware/buildroot.bash).
# Its configuration says --with-sysroot=/, which the sysroot given here overrides.
extra='$([ "$1" = musl ] && [ "$tool" = g++ ] && echo "-nostdinc++")'
if [ "\$*" = -v ]; then
	/usr/bin/aarch64-linux-gnu-$tool -v 2>&1 | sed 's| --with-sysroot=/ | --with-sysroot=$tc/sysroot |'
	exit
fi
exec /usr/bin/aarch64-linux-gnu-$tool $(paste -sd' ' "$tc/options") \$extra "\$@"
EOF
      chmod 0755 "$tc/bin/aarch64-linux-gnu-$tool"
    done
    for tool in addr2line ar as c++filt elfedit gcc-ar gcc-nm gcc-ranlib gprof ld ld.bfd nm objcopy objdump ranlib readelf \
      size strings strip; do
      ln -s "/usr/bin/aarch64-linux-gnu-$tool" "$tc/bin/"
    done
    touch "$tc/done"
  fi
  echo "$tc"
}

# buildroot_config glibc|musl FOLLOW ZONE: the defconfig: the toolchain, BusyBox init and a tar
# of the root file system, and the package with the choice FOLLOW (y or n) and ZONE, Buildroot's
# defaults for all else.
buildroot_config() {
  local tc
  tc=$(buildroot_toolchain "$1")
  cat <<EOF
BR2_aarch64=y
BR2_TOOLCHAIN_EXTERNAL=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y
BR2_TOOLCHAIN_EXTERNAL_PATH="$tc"
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="aarch64-linux-gnu"
BR2_TOOLCHAIN_EXTERNAL_GCC_12=y
BR2_TOOLCHAIN_EXTERNAL_HEADERS_6_1=y
BR2_TOOLCHAIN_EXTERNAL_CXX=y
# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set
BR2_DL_DIR="$cache/buildroot-dl"
BR2_BACKUP_SITE=""
BR2_JLEVEL=$(nproc)
BR2_INIT_BUSYBOX=y
BR2_TARGET_ROOTFS_TAR=y
BR2_PACKAGE_KTZ=y
BR2_PACKAGE_KTZ_ZONE="$3"
EOF
  if [ "$1" = glibc ]; then
    echo BR2_TOOLCHAIN_EXTERNAL_CUSTOM_GLIBC=y
    echo BR2_TOOLCHAIN_EXTERNAL_OPENMP=y
  else
    echo BR2_TOOLCHAIN_EXTERNAL_CUSTOM_MUSL=y
    echo BR2_STATIC_LIBS=y
  fi
  [ "$2" != y ] || echo BR2_PACKAGE_KTZ_FOLLOW=y
}

# buildroot_local_mk: the output's local.mk: each package of buildroot_from_debian from its
# Debian source, patchelf's configure made anew for the ported patch's sake.
buildroot_local_mk() {
  local entry name
  for entry in "${buildroot_from_debian[@]}" musl-compat-headers:; do
    name=${entry%%:*}
    echo "$(tr 'a-z-' 'A-Z_' <<<"$name")_OVERRIDE_SRCDIR = $cache/buildroot-sources/$name"
  done
  echo "HOST_PATCHELF_AUTORECONF = YES"
  # A package with no tarball of its own but its extra downloads must still name a site.
  echo "MUSL_COMPAT_HEADERS_SITE = file://$cache/buildroot-sources/musl-compat-headers"
}

# buildroot_build NAME glibc|musl FOLLOW ZONE: Buildroot's output NAME, kept in the cache between
# runs: configured once, then `make ktz` and the whole image, the package built anew from the
# release tarball of this tree, fetched through KTZ_SITE, wherever that tarball or the recipe's
# checksums changed. The log in OUTPUT/build.log; prints OUTPUT. One build at a time of each
# output.
buildroot_build() {
  local shared src tarball out
  if [ ! -f "$buildroot_snapshot" ]; then
    echo "no Buildroot snapshot, ${KTZ_VENDOR:-\$KTZ_VENDOR}/buildroot/buildroot-*.tar.gz: KTZ_VENDOR names the directory that holds it" >&2
    return 1
  fi
  # What the outputs share, made by one build at a time: Buildroot's tree and the package's site.
  shared=$( (flock 9 && { buildroot_sources || { echo "Debian's sources of what Buildroot builds could not be fetched" >&2 &&
    exit 1; }; } && buildroot_src && buildroot_site) 9>"$cache/buildroot.lock") || return 1
  src=${shared%%$'\n'*} tarball=${shared#*$'\n'}
  out=$cache/buildroot-$1-$(buildroot_key)
  # The same output made from other inputs, which no run uses again.
  find "$cache" -maxdepth 1 -name "buildroot-$1-*" ! -name "${out##*/}" ! -name "${out##*/}.lock" -exec rm -rf {} +
  mkdir -p "$out"
  (
    flock 9
    # CI runs as root, which GNU's configure scripts refuse unless told.
    export FORCE_UNSAFE_CONFIGURE=1
    if [ ! -e "$out/.config" ]; then
      buildroot_config "$2" "$3" "$4" >"$out/ktz_defconfig"
      buildroot_local_mk >"$out/local.mk"
      make -C "$src" O="$out" BR2_DEFCONFIG="$out/ktz_defconfig" defconfig >"$out/build.log" 2>&1 || exit 1
    fi
    # Built already from this tarball and this recipe's checksums: nothing to do.
    built=$(sha256sum "$tarball" "$src/package/ktz/ktz.hash" | cut -d' ' -f1)
    [ "$(cat "$out/built-from" 2>/dev/null)" != "$built" ] || exit 0
    rm -f "$out/built-from"
    { make -C "$src" O="$out" ktz-dirclean && make -C "$src" O="$out" ktz && make -C "$src" O="$out"; } \
      >>"$out/build.log" 2>&1 || exit 1
    echo "$built" >"$out/built-from"
  ) 9>"$out.lock" || { echo "Buildroot's $1 build failed: see the end of $out/build.log" >&2 && return 1; }
  echo "$out"
}
