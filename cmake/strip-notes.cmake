# Run by CPack on its staging tree before it builds the package: removes the
# .comment and .note sections that a plain strip leaves in the binary (the
# compiler's version string and an empty note), as Debian's own packaging
# tools do.
if(NOT CPACK_KORVATEN_OBJCOPY)
  return()
endif()
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/korvaten")
foreach(binary IN LISTS binaries)
  execute_process(
    COMMAND "${CPACK_KORVATEN_OBJCOPY}" --remove-section=.comment --remove-section=.note "${binary}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
