# Builds whose bytes depend on the commit, not on where or when it was
# built: the program carries no build path, the Windows program no link
# time, and every package (the .deb, the Windows zips, the portable archive)
# takes its time stamps from the commit.
#
# The time is asked for each time a package is made (cmake/source-date-
# epoch.cmake says how), so a package never carries an older commit's time.

# Source and build paths leave __FILE__ and the debugging information as
# paths relative to the source tree.
set(KORVATEN_REPRODUCIBLE_OPTIONS
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
# MinGW's ld writes the link time into the PE header unless told not to.
if(MINGW)
  set(KORVATEN_REPRODUCIBLE_LINK_OPTIONS -Wl,--no-insert-timestamp)
endif()

# CPack's time stamps, its time zone (a zip's entry times are local times),
# directory modes that do not follow the umask, and a .sha256 file beside
# each package it makes.
set(CPACK_KORVATEN_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-time.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/cpack-modes.cmake")
set(CPACK_PACKAGE_CHECKSUM SHA256)

