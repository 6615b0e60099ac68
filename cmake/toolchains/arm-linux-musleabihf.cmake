# Cross build for 32-bit ARM Linux with Debian's g++-arm-linux-gnueabihf: ktz static against
# Debian's musl-dev:armhf (see debian-musl.cmake), its test programs against glibc, under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)
set(KTZ_MUSL_TRIPLET arm-linux-musleabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-musl.cmake)
