# Packs the portable archive (cmake/portable.cmake runs this script with
# cmake -P): the stripped program, the manual page, README.md and LICENSE in
# one directory named like the archive, every entry owned by 0:0, in name
# order, stamped with the commit's time, gzipped without a name or time.
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
korvaten_source_date_epoch(epoch "${KORVATEN_SOURCE_DIR}")

set(dir ${KORVATEN_STAGE}/${KORVATEN_NAME})
file(REMOVE_RECURSE ${KORVATEN_STAGE})
file(MAKE_DIRECTORY ${dir})
file(COPY_FILE ${KORVATEN_BINARY} ${dir}/korvaten)
# Stripped, and without the .comment section (the compiler's version
# string), as the Debian package's binary.
execute_process(
  COMMAND ${KORVATEN_STRIP} --strip-all --remove-section=.comment ${dir}/korvaten
  COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${KORVATEN_SOURCE_DIR}/docs/korvaten.1 ${dir}/korvaten.1)
file(COPY_FILE ${KORVATEN_SOURCE_DIR}/README.md ${dir}/README.md)
file(COPY_FILE ${KORVATEN_SOURCE_DIR}/LICENSE ${dir}/LICENSE)

# The modes as the umask of no one: the program and directories 755,
# the rest 644.
execute_process(
  COMMAND ${KORVATEN_TAR} --create --file=- --format=gnu --sort=name --mtime=@${epoch}
          --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX ${KORVATEN_NAME}
  COMMAND ${KORVATEN_GZIP} -n -9
  WORKING_DIRECTORY ${KORVATEN_STAGE}
  OUTPUT_FILE ${KORVATEN_ARCHIVE}
  RESULTS_VARIABLE results)
if(NOT results MATCHES "^0;0$")
  file(REMOVE ${KORVATEN_ARCHIVE})
  message(FATAL_ERROR "Could not pack ${KORVATEN_ARCHIVE} (tar and gzip gave ${results}).")
endif()
file(SHA256 ${KORVATEN_ARCHIVE} sum)
get_filename_component(name ${KORVATEN_ARCHIVE} NAME)
file(WRITE ${KORVATEN_ARCHIVE}.sha256 "${sum}  ${name}\n")
