# Cross build for 32-bit ARM Linux (ARMv7, hard float) with Debian's g++-arm-linux-gnueabihf;
# tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KTZ_TRIPLET arm-linux-gnueabihf)
set(KTZ_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
