# Helpers shared by every module: one static library per module, one test
# binary per module, both with the heavy Asio headers precompiled.

set(TESSARIN_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <spdlog/spdlog.h>
  <expected> <string> <vector> <memory> <functional> <map>)

# Records a library's layer and folder for tessarin_check_layers().
function(tessarin_register_layer target layer)
  set_target_properties(${target} PROPERTIES
    TESSARIN_LAYER ${layer} TESSARIN_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY TESSARIN_MODULES ${target})
endfunction()

# tessarin_module(<name> LAYER <n> SOURCES ... DEPS ... [NO_PCH] [NO_COROUTINES])
# Creates target tessarin_<name>; headers are included as "<module path>/x.h"
# relative to src/. A module may use only modules of a lower layer, by link
# and by include: tessarin_check_layers() refuses anything else. A module
# marked NO_COROUTINES may include no Asio executor, awaitable or spawn
# header and only headers of modules marked so too; it is built without the
# precompiled Asio headers, so what it uses it must name.
function(tessarin_module name)
  cmake_parse_arguments(M "NO_PCH;NO_COROUTINES" "LAYER" "SOURCES;DEPS" ${ARGN})
  if(NOT DEFINED M_LAYER)
    message(FATAL_ERROR "tessarin_module(${name}): LAYER is required")
  endif()
  add_library(tessarin_${name} STATIC ${M_SOURCES})
  tessarin_register_layer(tessarin_${name} ${M_LAYER})
  set_target_properties(tessarin_${name} PROPERTIES TESSARIN_NO_COROUTINES ${M_NO_COROUTINES})
  if(M_NO_COROUTINES)
    set(M_NO_PCH TRUE)
  endif()
  target_include_directories(tessarin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(tessarin_${name} PUBLIC ${M_DEPS})
  if(NOT M_NO_PCH)
    target_precompile_headers(tessarin_${name} PRIVATE ${TESSARIN_PCH_HEADERS})
  endif()
endfunction()

# Called once every module exists. Link edges are checked here, so a
# target_link_libraries() added after tessarin_module() is covered too;
# #include edges are checked by a build step that runs before any module
# compiles (cmake/CheckIncludes.cmake).
function(tessarin_check_layers)
  get_property(modules GLOBAL PROPERTY TESSARIN_MODULES)
  set(map "")
  set(all_files "")
  foreach(t ${modules})
    get_target_property(layer ${t} TESSARIN_LAYER)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(deps ${t} ${prop})
      if(NOT deps)
        continue()
      endif()
      foreach(dep ${deps})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        if(NOT TARGET ${dep})
          continue()
        endif()
        get_target_property(dep_layer ${dep} TESSARIN_LAYER)
        if(NOT dep_layer STREQUAL "dep_layer-NOTFOUND" AND NOT dep_layer LESS layer)
          message(FATAL_ERROR "${t} (layer ${layer}) may not link ${dep} (layer ${dep_layer}): "
                              "a module uses only modules of a lower layer")
        endif()
      endforeach()
    endforeach()
  endforeach()

  # The files a module owns: its sources and, for each, the header of the
  # same name; the first module of a folder also owns the folder's other
  # headers. Generated headers are named as they are included (pb/x.pb.h).
  foreach(t ${modules})
    get_target_property(dir ${t} TESSARIN_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(s ${srcs})
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      string(REGEX REPLACE "\\.(cpp|cc)$" ".h" h ${s})
      foreach(f ${s} ${h})
        if(EXISTS ${f} OR f MATCHES "^${PROJECT_BINARY_DIR}/")
          set_property(GLOBAL PROPERTY "TESSARIN_OWNER_${f}" ${t})
          set_property(TARGET ${t} APPEND PROPERTY TESSARIN_FILES ${f})
        endif()
      endforeach()
    endforeach()
    get_property(dir_owner DIRECTORY ${dir} PROPERTY TESSARIN_DIR_OWNER)
    if(NOT dir_owner)
      set_property(DIRECTORY ${dir} PROPERTY TESSARIN_DIR_OWNER ${t})
    endif()
  endforeach()
  foreach(t ${modules})
    get_target_property(dir ${t} TESSARIN_DIR)
    get_property(dir_owner DIRECTORY ${dir} PROPERTY TESSARIN_DIR_OWNER)
    if(dir_owner STREQUAL t)
      file(GLOB headers ${dir}/*.h)
      foreach(h ${headers})
        get_property(claimed GLOBAL PROPERTY "TESSARIN_OWNER_${h}")
        if(NOT claimed)
          set_property(TARGET ${t} APPEND PROPERTY TESSARIN_FILES ${h})
        endif()
      endforeach()
    endif()
    get_target_property(layer ${t} TESSARIN_LAYER)
    get_target_property(pure ${t} TESSARIN_NO_COROUTINES)
    if(NOT pure)
      set(pure 0)
    else()
      set(pure 1)
    endif()
    get_target_property(files ${t} TESSARIN_FILES)
    if(NOT files)
      continue()
    endif()
    list(REMOVE_DUPLICATES files)
    foreach(f ${files})
      if(f MATCHES "^${PROJECT_BINARY_DIR}/gen/(.*)$")
        set(key ${CMAKE_MATCH_1})
      elseif(f MATCHES "^${PROJECT_SOURCE_DIR}/src/(.*)$")
        set(key ${CMAKE_MATCH_1})
        list(APPEND all_files ${f})
      else()
        continue()
      endif()
      string(APPEND map "${key}|${t}|${layer}|${pure}\n")
    endforeach()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt "${map}")

  set(stamp ${PROJECT_BINARY_DIR}/layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMAP=${PROJECT_BINARY_DIR}/layers.txt -DSRC=${PROJECT_SOURCE_DIR}/src
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${all_files} ${PROJECT_BINARY_DIR}/layers.txt ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking that every module includes only lower layers"
    VERBATIM)
  add_custom_target(tessarin_layer_check DEPENDS ${stamp})
  foreach(t ${modules})
    add_dependencies(${t} tessarin_layer_check)
  endforeach()
endfunction()

# tessarin_tests(<module> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT seconds])
# One GoogleTest binary per module, registered with CTest. Label "unit" (the
# default) marks tests that the sanitizer build runs. TIMEOUT replaces the
# limit the test command gives every test.
function(tessarin_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(tessarin_${name}_tests ${T_SOURCES})
  # spdlog too: the precompiled header includes it, and without optimisation
  # its inline functions are emitted even where a test never logs.
  target_link_libraries(tessarin_${name}_tests PRIVATE ${T_DEPS} tessarin_test_support spdlog::spdlog
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(tessarin_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(tessarin_${name}_tests PRIVATE ${TESSARIN_PCH_HEADERS} <gtest/gtest.h>)
  target_compile_definitions(tessarin_${name}_tests PRIVATE
    TESSARIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
    TESSARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(props LABELS "${T_LABELS}")
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  # Listed when CTest starts, not right after the link: running a binary
  # that was just written failed at random with "Text file busy" in
  # parallel builds.
  gtest_discover_tests(tessarin_${name}_tests
    PROPERTIES ${props}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  if(unit IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TESSARIN_UNIT_TEST_TARGETS tessarin_${name}_tests)
  endif()
endfunction()

# tessarin_fuzz_target(<name> SOURCES ... DEPS ...)
# A libFuzzer program (clang, -DTESSARIN_FUZZ=ON; run by scripts/fuzz with the
# seed corpus in corpus/ beside its source). Targets that list library
# sources themselves do so to keep coroutine code out of the fuzz build.
function(tessarin_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TESSARIN_FUZZ_TARGETS ${name})
endfunction()

# tessarin_unit_tests and tessarin_fuzz_targets build just what the
# sanitizer step of CI runs.
function(tessarin_add_aggregates)
  add_custom_target(tessarin_unit_tests)
  add_custom_target(tessarin_fuzz_targets)
  get_property(unit GLOBAL PROPERTY TESSARIN_UNIT_TEST_TARGETS)
  get_property(fuzz GLOBAL PROPERTY TESSARIN_FUZZ_TARGETS)
  if(unit)
    add_dependencies(tessarin_unit_tests ${unit})
  endif()
  if(fuzz)
    add_dependencies(tessarin_fuzz_targets ${fuzz})
  endif()
endfunction()
