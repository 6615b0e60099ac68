# Cross build for 32-bit big-endian MIPS Linux (the MIPS32r2 of routers' Atheros and QCA parts)
# with zig's musl and libc++ (tools/zig): everything a musl program, tests under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KTZ_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../../tools/zig/bin/mips-linux-musl)
set(KTZ_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
