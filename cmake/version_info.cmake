# Writes the build's version record (OUT) from git, when SRC is a checkout, or
# from VERSION and COMMIT when those are given.
# Run at every build; the file is replaced only when its text changes, so an
# unchanged tree relinks nothing.
execute_process(COMMAND git -C "${SRC}" describe --tags --always --dirty
                OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE described)
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(DEFINED VERSION AND NOT VERSION STREQUAL "")
  set(version "${VERSION}")  # given at configure time (TOLVEX_VERSION)
elseif(NOT described EQUAL 0 OR version STREQUAL "")
  set(version "0.0.0-unknown")  # built outside git
endif()
if(DEFINED COMMIT AND NOT COMMIT STREQUAL "")
  set(commit "${COMMIT}")  # given at configure time (TOLVEX_COMMIT)
elseif(commit STREQUAL "")
  set(commit "unknown")
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(text "// Generated at build time by cmake/version_info.cmake.\n#include \"cli/version.hpp\"\n\nnamespace tolvex::cli {\n\nconst BuildInfo& buildInfo() {\n  static const BuildInfo info{\"${version}\", \"${commit}\", \"${date}\"};\n  return info;\n}\n\n}  // namespace tolvex::cli\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
