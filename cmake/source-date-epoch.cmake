# korvaten_source_date_epoch(<var> <source dir>): the time every package
# made from this source tree carries, in seconds since 1970: SOURCE_DATE_EPOCH
# when the environment sets it, else the time of the checked-out commit
# (git log -1 --format=%ct), else, in a source tree without git, the
# modification time of its CMakeLists.txt (which git archive sets to the
# commit's time). Included by scripts that run at packaging time.
function(korvaten_source_date_epoch var source)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${var} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  if(EXISTS "${source}/.git")
    execute_process(COMMAND git -C "${source}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
      set(${var} "${epoch}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(TIMESTAMP "${source}/CMakeLists.txt" epoch "%s" UTC)
  set(${var} "${epoch}" PARENT_SCOPE)
endfunction()
