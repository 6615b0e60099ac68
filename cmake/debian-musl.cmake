# ktz against Debian's musl (musl-dev), compiled by Debian's glibc g++: shared by the musl
# toolchain files, which set KTZ_MUSL_TRIPLET first. Debian configures no C++ compiler for musl,
# so g++ is pointed at musl's headers and libraries by the driver settings musl-dev ships for gcc,
# which also drop the C++ library's headers; ktz needs none of them, only the C library's. The
# test programs do need the C++ library, which Debian has for glibc only: they stay glibc programs
# and run ktz as a process. The options below are therefore ktz's alone. A real musl toolchain
# (Buildroot's, Alpine's, OpenWrt's aarch64-linux-musl-g++) needs none of this: its toolchain file
# names the compiler and everything, the tests included, is built for musl.
set(KTZ_MUSL_GCC /usr/lib/${KTZ_MUSL_TRIPLET}/musl-gcc.specs)
if(NOT EXISTS ${KTZ_MUSL_GCC})
  message(FATAL_ERROR "${KTZ_MUSL_GCC} not found: install Debian's musl-dev for this architecture")
endif()
# Debian has musl's static library alone, and those settings turn -static-pie into a dynamic binary
# whose interpreter no device has: ktz is linked plain -static.
set(KTZ_LIBC_COMPILE_OPTIONS -specs=${KTZ_MUSL_GCC} $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>)
set(KTZ_LIBC_LINK_OPTIONS -specs=${KTZ_MUSL_GCC} -static)
