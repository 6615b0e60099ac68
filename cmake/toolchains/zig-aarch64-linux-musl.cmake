# Cross build for 64-bit ARM Linux with zig's musl and libc++ (tools/zig): everything a musl
# program, tests under qemu-user. For another musl toolchain, copy this file and point
# KTZ_TOOLCHAIN at that toolchain's commands.
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KTZ_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../../tools/zig/bin/aarch64-linux-musl)
set(KTZ_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
