# Cross build for 32-bit little-endian MIPS Linux with Debian's g++-mipsel-linux-gnu; tests run
# under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KTZ_TRIPLET mipsel-linux-gnu)
set(KTZ_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
