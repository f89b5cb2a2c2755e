# Run by cpack on the staged package: the changelog Debian's policy asks of
# every package, one entry for the version being packaged. The package is
# native (its version has no Debian revision), so the file is changelog.gz.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/tolvex")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog"
"tolvex (${CPACK_DEBIAN_PACKAGE_VERSION}) unstable; urgency=medium

  * Built from the tolvex repository (see `tolvex version` for the commit).

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${doc}/changelog failed")
endif()
