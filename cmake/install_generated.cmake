# Run at install time (cmake --install, make install, CPack's make deb), after
# the binary: installs what the binary generates (shell completions, man pages)
# and the systemd units and their option files with the paths of this install.
# Set beforehand (cmake/packaging.cmake): TOLVEX_BINARY, TOLVEX_SOURCE_DIR,
# TOLVEX_GENERATED_DIR (scratch space in the build tree).
#
# file(INSTALL) adds DESTDIR itself. The prefix /usr is the system's own (the
# Debian package): its option files go in /etc and zsh's completions in the
# directory for packages; any other prefix keeps everything under it.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
  set(zsh_dir "${prefix}/share/zsh/vendor-completions")
else()
  set(etc "${prefix}/etc")
  set(zsh_dir "${prefix}/share/zsh/site-functions")
endif()

set(gen "${TOLVEX_GENERATED_DIR}")
file(REMOVE_RECURSE "${gen}")
file(MAKE_DIRECTORY "${gen}/completions" "${gen}/man1" "${gen}/systemd" "${gen}/default")

function(run_tolvex)
  cmake_parse_arguments(ARG "" "OUTPUT" "ARGS" ${ARGN})
  set(out_args)
  if(ARG_OUTPUT)
    set(out_args OUTPUT_FILE "${ARG_OUTPUT}")
  endif()
  execute_process(COMMAND "${TOLVEX_BINARY}" ${ARG_ARGS} ${out_args}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tolvex ${ARG_ARGS} failed (${rc}): ${err}")
  endif()
endfunction()

# Completions.
run_tolvex(ARGS completion bash OUTPUT "${gen}/completions/tolvex")
run_tolvex(ARGS completion zsh OUTPUT "${gen}/completions/_tolvex")
run_tolvex(ARGS completion fish OUTPUT "${gen}/completions/tolvex.fish")
file(INSTALL DESTINATION "${prefix}/share/bash-completion/completions" TYPE FILE
     FILES "${gen}/completions/tolvex")
file(INSTALL DESTINATION "${zsh_dir}" TYPE FILE FILES "${gen}/completions/_tolvex")
file(INSTALL DESTINATION "${prefix}/share/fish/vendor_completions.d" TYPE FILE
     FILES "${gen}/completions/tolvex.fish")

# Man pages, compressed as Debian's policy asks (gzip -9n: no name, no time).
run_tolvex(ARGS __man "${gen}/man1")
file(GLOB pages "${gen}/man1/*.1")
if(NOT pages)
  message(FATAL_ERROR "tolvex __man wrote no page into ${gen}/man1")
endif()
set(gz_pages)
foreach(page ${pages})
  execute_process(COMMAND gzip -9n -c "${page}" OUTPUT_FILE "${page}.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
  list(APPEND gz_pages "${page}.gz")
endforeach()
file(INSTALL DESTINATION "${prefix}/share/man/man1" TYPE FILE FILES ${gz_pages})

# systemd units, naming this install's binary and option files.
file(GLOB units "${TOLVEX_SOURCE_DIR}/deploy/systemd/*.service")
set(unit_files)
foreach(unit ${units})
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "/usr/bin/tolvex" "${prefix}/bin/tolvex" text "${text}")
  string(REPLACE "/etc/default/" "${etc}/default/" text "${text}")
  file(WRITE "${gen}/systemd/${name}" "${text}")
  list(APPEND unit_files "${gen}/systemd/${name}")
endforeach()
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES ${unit_files})

# deploy/systemd/tolvex-relay.default -> <etc>/default/tolvex-relay
file(GLOB defaults "${TOLVEX_SOURCE_DIR}/deploy/systemd/*.default")
set(default_files)
foreach(f ${defaults})
  get_filename_component(name "${f}" NAME_WE)
  configure_file("${f}" "${gen}/default/${name}" COPYONLY)
  list(APPEND default_files "${gen}/default/${name}")
endforeach()
file(INSTALL DESTINATION "${etc}/default" TYPE FILE FILES ${default_files})
