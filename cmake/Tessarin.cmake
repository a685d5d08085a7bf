# Helpers shared by every module: one static library per module, one test
# binary per module, both with the heavy Asio headers precompiled.

set(TESSARIN_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <spdlog/spdlog.h>
  <expected> <string> <vector> <memory> <functional> <map>)

# tessarin_module(<name> SOURCES ... DEPS ...)
# Creates target tessarin_<name>; headers are included as "<module path>/x.h"
# relative to src/.
function(tessarin_module name)
  cmake_parse_arguments(M "NO_PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(tessarin_${name} STATIC ${M_SOURCES})
  target_include_directories(tessarin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(tessarin_${name} PUBLIC ${M_DEPS})
  if(NOT M_NO_PCH)
    target_precompile_headers(tessarin_${name} PRIVATE ${TESSARIN_PCH_HEADERS})
  endif()
endfunction()

# tessarin_tests(<module> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest binary per module, registered with CTest. Label "unit" (the
# default) marks tests that the sanitizer build runs.
function(tessarin_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(tessarin_${name}_tests ${T_SOURCES})
  target_link_libraries(tessarin_${name}_tests PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(tessarin_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(tessarin_${name}_tests PRIVATE ${TESSARIN_PCH_HEADERS} <gtest/gtest.h>)
  target_compile_definitions(tessarin_${name}_tests PRIVATE
    TESSARIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
    TESSARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(tessarin_${name}_tests
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
