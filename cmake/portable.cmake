# The portable Linux archive: korvaten linked statically, so it needs no
# library of the system it lands on (not even the C library), with the
# manual page, README.md and LICENSE, as a tar archive whose bytes depend on
# the commit alone.
#
#   cmake --workflow --preset portable           build-portable/korvaten-<version>-linux-x86_64.tar.gz
#   cmake --workflow --preset portable-aarch64   build-portable-aarch64/korvaten-<version>-linux-aarch64.tar.gz
#
# Beside each archive lies <archive>.sha256, as sha256sum -c reads it.
# The program calls nothing that a static C library loads at run time (no
# user or host look-up, no character set conversion, no dlopen), so linking
# it whole costs only size; README.md ("Install") gives the figures.
if(WIN32)
  message(FATAL_ERROR "KORVATEN_PORTABLE is the Linux archive; for Windows run cmake --workflow --preset win64 (or win32).")
endif()

# A position-independent static program keeps address-space randomisation.
target_link_options(korvaten PRIVATE -static-pie)

find_program(KORVATEN_TAR NAMES tar gtar)
if(KORVATEN_TAR)
  execute_process(COMMAND ${KORVATEN_TAR} --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
endif()
if(NOT tar_version MATCHES "GNU tar")
  message(FATAL_ERROR "Could not find GNU tar, which the portable archive needs (--sort=name): install tar and configure again.")
endif()
find_program(KORVATEN_GZIP gzip)
if(NOT KORVATEN_GZIP)
  message(FATAL_ERROR "Could not find gzip, which the portable archive needs: install gzip and configure again.")
endif()

set(portable_name korvaten-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(portable_archive ${CMAKE_BINARY_DIR}/${portable_name}.tar.gz)
add_custom_target(portable-archive ALL
  COMMAND ${CMAKE_COMMAND}
    -DKORVATEN_BINARY=$<TARGET_FILE:korvaten>
    -DKORVATEN_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DKORVATEN_STAGE=${CMAKE_BINARY_DIR}/portable
    -DKORVATEN_NAME=${portable_name}
    -DKORVATEN_ARCHIVE=${portable_archive}
    -DKORVATEN_STRIP=${CMAKE_STRIP}
    -DKORVATEN_TAR=${KORVATEN_TAR}
    -DKORVATEN_GZIP=${KORVATEN_GZIP}
    -P ${CMAKE_CURRENT_LIST_DIR}/portable-archive.cmake
  DEPENDS korvaten
  BYPRODUCTS ${portable_archive} ${portable_archive}.sha256
  COMMENT "Packing ${portable_name}.tar.gz"
  VERBATIM)
