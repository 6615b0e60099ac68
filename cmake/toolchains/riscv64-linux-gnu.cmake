# Cross build for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu; tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KTZ_TRIPLET riscv64-linux-gnu)
set(KTZ_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
