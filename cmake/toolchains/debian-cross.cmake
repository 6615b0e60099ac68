# A cross build with Debian's g++ for another architecture (g++-KTZ_TRIPLET), shared by the
# toolchain files for it, which set CMAKE_SYSTEM_PROCESSOR, KTZ_TRIPLET and KTZ_QEMU (the qemu-user
# program for the target) first. Tests run under qemu-user where this machine is another.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KTZ_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KTZ_TRIPLET}-g++)

set(KTZ_SYSROOT /usr/${KTZ_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KTZ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests under qemu-user only where this machine cannot run the target's programs itself: on an
# arm64 host, the arm64 builds' run natively. -L lets a dynamic binary find the cross
# toolchain's loader; LD_LIBRARY_PATH its C library beside it, not another build of it in
# /lib/TRIPLET (multiarch's libc6:arm64), whose mismatch with the loader hangs a forked child.
# A static binary ignores both.
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL CMAKE_SYSTEM_PROCESSOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KTZ_QEMU} -L ${KTZ_SYSROOT} -E LD_LIBRARY_PATH=${KTZ_SYSROOT}/lib)
endif()
