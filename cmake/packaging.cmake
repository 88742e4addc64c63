# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local   installs into bin/, share/man/man1/
#                                               and share/doc/korvaten/
#   cmake --workflow --preset package           builds build-package/korvaten_<version>_<arch>.deb
include(GNUInstallDirs)

set(KORVATEN_MAINTAINER "The korvaten developers <maintainers@users.noreply.c-seed-b8058626.example>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")

install(TARGETS korvaten RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(UNIX)
  # The manual page and the changelog are installed compressed, as Debian
  # wants them; gzip -n keeps the name and time stamp out, so the bytes only
  # depend on the text.
  find_program(KORVATEN_GZIP gzip)
  set(manpage ${CMAKE_CURRENT_SOURCE_DIR}/docs/korvaten.1)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
  configure_file(packaging/changelog.in ${changelog} @ONLY)
  if(KORVATEN_GZIP)
    set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
    add_custom_command(
      OUTPUT ${doc}/korvaten.1.gz ${doc}/changelog.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${doc}
      COMMAND ${CMAKE_COMMAND} -E copy ${manpage} ${changelog} ${doc}
      COMMAND ${KORVATEN_GZIP} -n -9 -f ${doc}/korvaten.1 ${doc}/changelog
      DEPENDS ${manpage} ${changelog}
      COMMENT "Compressing the manual page and the changelog"
      VERBATIM)
    add_custom_target(korvaten-docs ALL DEPENDS ${doc}/korvaten.1.gz ${doc}/changelog.gz)
    # The example builds only what it runs; the compressed pages come along,
    # so cmake --install works after the example alone.
    add_dependencies(run-example korvaten-docs)
    install(FILES ${doc}/korvaten.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${doc}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${changelog} packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()

set(CPACK_PACKAGE_NAME korvaten)
set(CPACK_PACKAGE_VENDOR "The korvaten developers")
set(CPACK_PACKAGE_CONTACT "${KORVATEN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check NES ROM images against known-good CRC-32 checksums")
set(CPACK_STRIP_FILES ON)
if(CMAKE_OBJCOPY)
  set(CPACK_KORVATEN_OBJCOPY "${CMAKE_OBJCOPY}")
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/strip-notes.cmake)
endif()
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR ZIP)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVATEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"For every iNES file (.nes) in a folder, korvaten computes the CRC-32 of the
bytes after the 16-byte header and looks it up in a hash file, such as a
headerless No-Intro DAT. It reports each file as FOUND or MISSING on the
console and in KORVATEN.LOG, and on request renames mis-matched files by a
wildcard mask and/or moves them into another directory. It never overwrites
a file.")

include(CPack)
