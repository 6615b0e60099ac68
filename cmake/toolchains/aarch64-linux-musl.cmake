# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu: ktz static against
# Debian's musl-dev:arm64 (see debian-musl.cmake), its test programs against glibc, under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(KTZ_MUSL_TRIPLET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/debian-musl.cmake)
