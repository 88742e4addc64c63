# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE, set
# in cmake/reproducible.cmake): the package's time stamps are the commit's,
# and the local times a zip stores are UTC.
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
korvaten_source_date_epoch(epoch "${CPACK_KORVATEN_SOURCE_DIR}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
set(ENV{TZ} UTC)
