# The hardening flags of a shipped preset, each added where this build's compiler and linker take
# it: a preset lists its flags in KTZ_HARDENING (compile) and KTZ_HARDENING_LINK (link), each an
# item of flags that go together ("-Wformat -Werror=format-security"), each flag written once in
# CMakePresets.json, and includes this file (CMAKE_PROJECT_INCLUDE), so that one
# preset builds on every host, with every flag that host's compiler has (-fcf-protection on x86,
# -mbranch-protection on arm64). A build that passes its own flags, as firmware builds do, never
# includes it. What each build got stays in the cache, KTZ_HARDENING_GOT and KTZ_HARDENING_LINK_GOT.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# ktz_hardening(CANDIDATES GOT KIND): the items of list CANDIDATES that the compiler (KIND
# compile) or the linker (KIND link) takes, into GOT, their flags parted by blanks; those it
# refuses, said.
function(ktz_hardening candidates got kind)
  set(taken "")
  set(refused "")
  set(tool compiler)
  if(kind STREQUAL "link")
    set(tool linker)
  endif()
  foreach(item IN LISTS candidates)
    separate_arguments(flags UNIX_COMMAND "${item}")
    string(MAKE_C_IDENTIFIER "KTZ_${kind}_TAKES_${item}" works)
    if(kind STREQUAL "compile")
      check_cxx_compiler_flag("${flags}" ${works})
    else()
      check_linker_flag(CXX "${flags}" ${works})
    endif()
    if(${works})
      list(APPEND taken "${item}")
    else()
      list(APPEND refused "${item}")
    endif()
  endforeach()
  list(JOIN taken " " taken)
  if(refused)
    list(JOIN refused ", " refused)
    message(STATUS "Hardening: this ${tool} refuses ${refused}")
  endif()
  set(${got} "${taken}" PARENT_SCOPE)
endfunction()

ktz_hardening("${KTZ_HARDENING}" compile_flags compile)
ktz_hardening("${KTZ_HARDENING_LINK}" link_flags link)
string(APPEND CMAKE_CXX_FLAGS " ${compile_flags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${link_flags}")
set(KTZ_HARDENING_GOT "${compile_flags}" CACHE INTERNAL "The compile flags of KTZ_HARDENING this build got")
set(KTZ_HARDENING_LINK_GOT "${link_flags}" CACHE INTERNAL "The link flags of KTZ_HARDENING_LINK this build got")
message(STATUS "Hardening: ${compile_flags}; linking ${link_flags}")
