# The Debian package's version. A Debian version must start with a digit and
# sort in build order, which `git describe` alone does not give:
#   tag v1.2.3 on HEAD          -> 1.2.3
#   5 commits after tag v1.2.3  -> 1.2.3+git20261218.abc1234
#   no tag yet                  -> 0.0~git20261218.abc1234
# (the date is HEAD's commit date in UTC; "+dirty" is added for uncommitted
# changes). A version given from outside (TOLVEX_VERSION, for a tree without
# .git) is taken as it is, once checked.
#
# Also a script: cmake -DSRC=<checkout> -P cmake/deb_version.cmake prints it.

function(tolvex_deb_version src given out)
  if(NOT given STREQUAL "")
    if(NOT given MATCHES "^[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?$")
      message(FATAL_ERROR "TOLVEX_VERSION=\"${given}\" is not a Debian version: it must start "
                          "with a digit and hold only letters, digits and . + ~ (and one - "
                          "before a revision)")
    endif()
    set(${out} "${given}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND git -C "${src}" rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "no git checkout at ${src}: give the package's version with "
                        "-DTOLVEX_VERSION=<version> (make deb TOLVEX_VERSION=<version>)")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          git -C "${src}" log -1 --format=%cd --date=format-local:%Y%m%d
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND git -C "${src}" describe --tags --long --match "v[0-9]*"
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND described MATCHES "^v([0-9][A-Za-z0-9.+~]*)-([0-9]+)-g[0-9a-f]+$")
    set(version "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 EQUAL 0)
      string(APPEND version "+git${date}.${sha}")
    endif()
  else()
    set(version "0.0~git${date}.${sha}")
  endif()
  # As `git describe --dirty` (tolvex version) sees it: tracked files only.
  execute_process(COMMAND git -C "${src}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND version "+dirty")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SRC)
    get_filename_component(SRC "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  endif()
  if(NOT DEFINED TOLVEX_VERSION)
    set(TOLVEX_VERSION "")
  endif()
  tolvex_deb_version("${SRC}" "${TOLVEX_VERSION}" v)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${v}")
endif()
