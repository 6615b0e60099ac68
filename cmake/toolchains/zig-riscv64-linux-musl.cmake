# Cross build for 64-bit RISC-V Linux with zig's musl and libc++ (tools/zig), for which Debian has
# no musl: everything a musl program, tests under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KTZ_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../../tools/zig/bin/riscv64-linux-musl)
set(KTZ_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
