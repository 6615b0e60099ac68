# Build for this x86_64 machine with Debian's g++: ktz static against Debian's musl-dev (see
# debian-musl.cmake), its test programs against glibc. Not a cross build: both run here.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(KTZ_MUSL_TRIPLET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/debian-musl.cmake)
