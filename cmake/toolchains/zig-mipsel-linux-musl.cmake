# Cross build for 32-bit little-endian MIPS Linux (MediaTek's router parts) with zig's musl and
# libc++ (tools/zig): everything a musl program, tests under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KTZ_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../../tools/zig/bin/mipsel-linux-musl)
set(KTZ_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
