# Fails when a logger target of the code (TESSARIN_LOGGER("...") or
# log::get("...") under ROOT/src, ROOT/app and ROOT/tools) is missing from
# the table of log targets in ROOT/docs/operations.md.
# Usage: cmake -DROOT=<repository> -P CheckLogTargets.cmake
file(GLOB_RECURSE sources "${ROOT}/src/*.cpp" "${ROOT}/src/*.h" "${ROOT}/app/*.cpp" "${ROOT}/app/*.h"
     "${ROOT}/tools/*.cpp" "${ROOT}/tools/*.h")
file(READ "${ROOT}/docs/operations.md" doc)
set(missing "")
foreach(f ${sources})
  file(STRINGS "${f}" calls REGEX "(TESSARIN_LOGGER|log::get)\\(\"[^\"]+\"\\)")
  foreach(c ${calls})
    string(REGEX MATCHALL "(TESSARIN_LOGGER|log::get)\\(\"[^\"]+\"\\)" found "${c}")
    foreach(t ${found})
      string(REGEX REPLACE ".*\\(\"([^\"]+)\"\\)" "\\1" t "${t}")
      string(FIND "${doc}" "| `${t}` |" at)
      if(at EQUAL -1)
        file(RELATIVE_PATH rel "${ROOT}" "${f}")
        string(APPEND missing "  ${t} (${rel})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(missing)
  message(FATAL_ERROR "log targets missing from docs/operations.md:\n${missing}")
endif()
message(STATUS "every log target is in docs/operations.md")
