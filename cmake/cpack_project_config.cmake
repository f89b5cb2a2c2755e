# Included by cpack before it packages: the package's version, from the
# checkout as it is now (or TOLVEX_VERSION), see deb_version.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/deb_version.cmake)
tolvex_deb_version("${CPACK_TOLVEX_SOURCE_DIR}" "${CPACK_TOLVEX_VERSION}" tolvex_version)
set(CPACK_PACKAGE_VERSION "${tolvex_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${tolvex_version}")
