# Cross build for 32-bit big-endian MIPS Linux with Debian's g++-mips-linux-gnu; tests run under
# qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KTZ_TRIPLET mips-linux-gnu)
set(KTZ_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
