# What `cmake --install` (make install) installs, and the Debian package made
# of it by CPack (make deb, into the build directory).

include(${CMAKE_CURRENT_LIST_DIR}/deb_version.cmake)
if(NOT TOLVEX_VERSION STREQUAL "")
  tolvex_deb_version("${CMAKE_SOURCE_DIR}" "${TOLVEX_VERSION}" checked)  # fails on a bad one
endif()

# Independent of the umask of whoever installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tolvex RUNTIME DESTINATION bin)
install(CODE "set(TOLVEX_BINARY \"$<TARGET_FILE:tolvex>\")
set(TOLVEX_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(TOLVEX_GENERATED_DIR \"${CMAKE_BINARY_DIR}/install-generated\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_generated.cmake)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/deb/copyright DESTINATION share/doc/tolvex)

# The Debian package. Its version is worked out when cpack runs (by
# cmake/cpack_project_config.cmake), so a build directory configured once
# still packages the commit it builds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VENDOR "HVLT")
set(CPACK_PACKAGE_CONTACT "${TOLVEX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line toolkit and services of the HVLT agent cluster")
# The summary above is the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tolvex is one executable for the development cluster where AI coding agents
work side by side, each in its own slot. It runs three HTTP services: the
webhook relay (tolvex relay run), the wakeup listener of a slot (tolvex agent
wakeup) and the dispatcher that hands requests to free slots (tolvex dispatcher
run), each with a systemd unit. It also has one-shot commands for the forge
(CI runs and logs, comments, issues, pull requests, mirrors), account
provisioning, chat, content search, code search and pod logs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen, so invisible to dpkg-shlibdeps: libcurl (7.85 brought
# CURLOPT_PROTOCOLS_STR) for https and proxies, libjq for --jq; the CA
# certificates, since the forge and the chat server are reached over https.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libjq1 (>= 1.6), ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/cmake/deb/conffiles ${CMAKE_SOURCE_DIR}/cmake/deb/postinst
    ${CMAKE_SOURCE_DIR}/cmake/deb/prerm ${CMAKE_SOURCE_DIR}/cmake/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_project_config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_changelog.cmake)
# Read back at cpack time.
set(CPACK_TOLVEX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_TOLVEX_VERSION "${TOLVEX_VERSION}")
include(CPack)
