# ktz against Debian's musl (musl-dev), compiled by Debian's glibc g++: shared by the musl
# toolchain files, which set KTZ_MUSL_TRIPLET first. Debian configures no C++ compiler for musl;
# it ships a C one, /usr/bin/<triplet>-gcc, a wrapper that runs gcc with options pointing it at
# musl's headers, start files and libraries, and dropping the C++ library's headers. ktz needs
# none of those, only the C library's, so g++ builds it with the wrapper's own options, read from
# the wrapper so that they stay Debian's. The test programs do need the C++ library, which Debian
# has for glibc only: they stay glibc programs and run ktz as a process, so the options below are
# ktz's alone. A real musl toolchain (Buildroot's, Alpine's, OpenWrt's aarch64-linux-musl-g++)
# needs none of this: its toolchain file names the compiler and everything, the tests included,
# is built for musl.
set(KTZ_MUSL_WRAPPER /usr/bin/${KTZ_MUSL_TRIPLET}-gcc)
if(NOT EXISTS ${KTZ_MUSL_WRAPPER})
  message(FATAL_ERROR "${KTZ_MUSL_WRAPPER} not found: install Debian's musl-dev for this architecture")
endif()
# The wrapper is one line, exec "${REALGCC:-gcc}" "$@" OPTIONS: the options follow the caller's.
file(STRINGS ${KTZ_MUSL_WRAPPER} KTZ_MUSL_EXEC REGEX "^exec ")
if(NOT KTZ_MUSL_EXEC MATCHES "\"\\$@\" (.+)$")
  message(FATAL_ERROR "${KTZ_MUSL_WRAPPER}: no options found after \"$@\" in: ${KTZ_MUSL_EXEC}")
endif()
separate_arguments(KTZ_MUSL_OPTIONS UNIX_COMMAND "${CMAKE_MATCH_1}")
# Debian has musl's static library alone, and the wrapper's options turn -static-pie into a
# dynamic binary whose interpreter no device has: ktz is linked plain -static.
set(KTZ_LIBC_COMPILE_OPTIONS ${KTZ_MUSL_OPTIONS} $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>)
set(KTZ_LIBC_LINK_OPTIONS ${KTZ_MUSL_OPTIONS} -static)
