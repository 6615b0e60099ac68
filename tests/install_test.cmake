# Installs a build into a fresh DESTDIR and checks that exactly ktz and ktzd, their manual pages,
# the zone list and, where asked, the bash completion and the systemd units with their user land,
# where they belong, that a static build's programs have no interpreter, and that each unit names
# the installed program, passes systemd-analyze verify, and has an exposure of 1.0 or less by
# systemd-analyze security, which it prints. Run as: cmake -DBUILD=<build dir>
# -DSTAGE=<scratch dir> -DREADELF=<readelf> -DSTATIC=<0|1> -DCOMPLETION=<0|1> -DUNIT=<0|1>
# [-DSYSTEMD_ANALYZE=<systemd-analyze>] -P install_test.cmake
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix /usr --strip
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE landed RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT landed)
set(expected usr/libexec/ktz-zone usr/libexec/ktzd-fat-caches usr/sbin/ktz usr/sbin/ktzd usr/share/ktz/zones usr/share/man/man8/ktz.8 usr/share/man/man8/ktzd.8)
if(COMPLETION)
  list(APPEND expected usr/share/bash-completion/completions/ktz usr/share/bash-completion/completions/ktzd)
endif()
if(UNIT)
  list(APPEND expected usr/lib/systemd/system/ktz.service usr/lib/systemd/system/ktzd.service
       usr/lib/systemd/system/ktzd-nftables.path usr/lib/systemd/system/ktzd-nftables.service
       usr/lib/systemd/system/ktzd-fat.path usr/lib/systemd/system/ktzd-fat.service
       usr/lib/sysusers.d/ktz.conf usr/lib/systemd/system-preset/80-ktz.preset usr/libexec/ktzd-changed)
endif()
list(SORT expected)
if(NOT landed STREQUAL expected)
  message(FATAL_ERROR "installed ${landed}, expected ${expected}")
endif()
# One completion, and ktzd's a link to it.
if(COMPLETION)
  file(READ_SYMLINK "${STAGE}/usr/share/bash-completion/completions/ktzd" target)
  if(NOT target STREQUAL "ktz")
    message(FATAL_ERROR "usr/share/bash-completion/completions/ktzd is not a link to ktz: ${target}")
  endif()
endif()

foreach(program ktz ktzd)
  set(file "${STAGE}/usr/sbin/${program}")
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    message(FATAL_ERROR "usr/sbin/${program} is not an ELF executable")
  endif()
  execute_process(COMMAND test -x "${file}" RESULT_VARIABLE not_executable)
  if(not_executable)
    message(FATAL_ERROR "usr/sbin/${program} is not executable")
  endif()
  execute_process(COMMAND "${READELF}" -lW "${file}" OUTPUT_VARIABLE segments RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT segments MATCHES "LOAD")
    message(FATAL_ERROR "${READELF} -lW usr/sbin/${program} failed: ${status}")
  endif()
  if(STATIC AND segments MATCHES "INTERP")
    message(FATAL_ERROR "usr/sbin/${program} was to be static but names an interpreter:\n${segments}")
  elseif(NOT STATIC AND NOT segments MATCHES "INTERP")
    message(FATAL_ERROR "usr/sbin/${program} was to be dynamic but names no interpreter")
  endif()
  string(TOUPPER "${program}" title)
  file(STRINGS "${STAGE}/usr/share/man/man8/${program}.8" title_line REGEX "^\\.Dt ${title} 8$")
  if(NOT title_line)
    message(FATAL_ERROR "usr/share/man/man8/${program}.8 is not ${program}'s manual page")
  endif()
endforeach()
if(UNIT)
  if(NOT SYSTEMD_ANALYZE AND "$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "systemd-analyze is not installed, which CI must have to verify the units")
  elseif(NOT SYSTEMD_ANALYZE)
    message("SKIPPED: the units are not verified: systemd-analyze is not installed")
  endif()
  file(STRINGS "${STAGE}/usr/lib/systemd/system/ktzd.service" hook REGEX "^Environment=")
  if(NOT hook STREQUAL "Environment=\"KTZD_OPTIONS=-S /usr/libexec/ktzd-changed\"")
    message(FATAL_ERROR "ktzd.service does not give ktzd the installed hook: ${hook}")
  endif()
  foreach(unit ktz.service:ktz\ set ktzd.service:ktzd\ $KTZD_OPTIONS)
    string(REPLACE ":" ";" pair "${unit}")
    list(GET pair 0 unit)
    list(GET pair 1 command)
    file(STRINGS "${STAGE}/usr/lib/systemd/system/${unit}" exec REGEX "^ExecStart=")
    if(NOT exec STREQUAL "ExecStart=/usr/sbin/${command} \${KTZ_ZONE}")
      message(FATAL_ERROR "${unit} does not run the installed program: ${exec}")
    endif()
    if(NOT SYSTEMD_ANALYZE)
      continue()
    endif()
    # Its manual page, staged: systemd-analyze's own check of it runs man, which a machine may
    # lack (a minimal Debian root has none).
    file(STRINGS "${STAGE}/usr/lib/systemd/system/${unit}" documentation REGEX "^Documentation=man:")
    string(REGEX REPLACE "^Documentation=man:([a-z]+)\\(8\\)$" "\\1" page "${documentation}")
    if(NOT EXISTS "${STAGE}/usr/share/man/man8/${page}.8")
      message(FATAL_ERROR "${unit} names a manual page that is not installed: ${documentation}")
    endif()
    execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "--root=${STAGE}" /usr/lib/systemd/system/${unit}
                    RESULT_VARIABLE status ERROR_VARIABLE said)
    # It warns of a line it cannot parse, and ignores the line, yet exits 0.
    if(NOT status EQUAL 0 OR NOT said STREQUAL "")
      message(FATAL_ERROR "systemd-analyze verify failed on ${unit}: ${said}")
    endif()
    execute_process(COMMAND "${SYSTEMD_ANALYZE}" security --offline=true "--root=${STAGE}"
                            /usr/lib/systemd/system/${unit}
                    OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)
    if(NOT report MATCHES "Overall exposure level for [^:]*: ([0-9]+\\.[0-9])")
      message(FATAL_ERROR "systemd-analyze security gave no exposure for ${unit}: ${report}")
    endif()
    set(exposure "${CMAKE_MATCH_1}")
    message("exposure of ${unit} by systemd-analyze security: ${exposure}")
    if(exposure GREATER 1.0)
      message(FATAL_ERROR "${unit}'s exposure ${exposure} is above 1.0:\n${report}")
    endif()
  endforeach()
  if(SYSTEMD_ANALYZE)
    # Outside the staged root, where systemctl is, as the device has it.
    execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "${STAGE}/usr/lib/systemd/system/ktzd-nftables.path"
                            "${STAGE}/usr/lib/systemd/system/ktzd-nftables.service"
                    RESULT_VARIABLE status ERROR_VARIABLE said)
    if(NOT status EQUAL 0 OR NOT said STREQUAL "")
      message(FATAL_ERROR "systemd-analyze verify failed on ktzd-nftables: ${said}")
    endif()
    # Within it, where its program is, with systemd's targets, which a unit's default
    # dependencies name.
    file(GLOB targets /usr/lib/systemd/system/*.target /lib/systemd/system/*.target)
    file(COPY ${targets} DESTINATION "${STAGE}/usr/lib/systemd/system")
    execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "--root=${STAGE}" /usr/lib/systemd/system/ktzd-fat.path
                            /usr/lib/systemd/system/ktzd-fat.service
                    RESULT_VARIABLE status ERROR_VARIABLE said)
    if(NOT status EQUAL 0 OR NOT said STREQUAL "")
      message(FATAL_ERROR "systemd-analyze verify failed on ktzd-fat: ${said}")
    endif()
    # The preset, as an image's build (preset-all) or systemd's first boot applies it to each unit:
    # ktzd.service alone enabled.
    cmake_path(GET SYSTEMD_ANALYZE PARENT_PATH bin)
    execute_process(COMMAND "${bin}/systemctl" "--root=${STAGE}" preset ktz.service ktzd.service ktzd-nftables.path
                            ktzd-nftables.service ktzd-fat.path ktzd-fat.service
                    RESULT_VARIABLE status ERROR_VARIABLE said)
    file(GLOB_RECURSE enabled RELATIVE "${STAGE}/etc/systemd/system" "${STAGE}/etc/systemd/system/*.wants/ktz*")
    if(NOT status EQUAL 0 OR NOT enabled STREQUAL "sysinit.target.wants/ktzd.service")
      message(FATAL_ERROR "systemctl preset enabled ${enabled}, not ktzd.service alone: ${said}")
    endif()
  endif()
endif()
file(REMOVE_RECURSE "${STAGE}")
