# A cross build with a musl toolchain of its own, C++ library included (Buildroot's, Alpine's,
# OpenWrt's, zig's): shared by the toolchain files for one, which set CMAKE_SYSTEM_PROCESSOR,
# KTZ_TOOLCHAIN (its commands' common start, such as /opt/x/bin/aarch64-linux-musl) and KTZ_QEMU
# first. ktz, GoogleTest and every test program are then musl programs, and nothing else differs
# from any other cross build: the sources need no option of their own for musl.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KTZ_TOOLCHAIN}-gcc)
set(CMAKE_CXX_COMPILER ${KTZ_TOOLCHAIN}-g++)
set(CMAKE_AR ${KTZ_TOOLCHAIN}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KTZ_TOOLCHAIN}-ranlib CACHE FILEPATH "")

# The presets link every program static, so qemu-user needs no library path; none where this
# machine runs the target's programs itself.
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL CMAKE_SYSTEM_PROCESSOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KTZ_QEMU})
endif()
