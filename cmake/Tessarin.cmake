# Helpers shared by every module: one static library per module, one test
# binary per module, both with the heavy Asio headers precompiled.

set(TESSARIN_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <spdlog/spdlog.h>
  <expected> <string> <vector> <memory> <functional> <map>)

# tessarin_module(<name> LAYER <n> [SAME_LAYER <modules>] SOURCES ... DEPS ... [NO_PCH])
# Creates target tessarin_<name>; headers are included as "<module path>/x.h"
# relative to src/. The folder tree shows the layers: a module may depend only
# on tessarin targets of a lower layer, and configuring fails otherwise. The
# few same-layer edges (async on base, tunnel_quic on tunnel) are named in
# SAME_LAYER and must already exist. Modules are added lowest
# first, so a dependency that does not exist yet is a higher one.
function(tessarin_module name)
  cmake_parse_arguments(M "NO_PCH" "LAYER" "SOURCES;DEPS;SAME_LAYER" ${ARGN})
  if(NOT DEFINED M_LAYER)
    message(FATAL_ERROR "tessarin_module(${name}): LAYER is required")
  endif()
  foreach(dep ${M_DEPS})
    if(NOT dep MATCHES "^tessarin_")
      continue()
    endif()
    string(REGEX REPLACE "^tessarin_" "" _dep_name ${dep})
    if(_dep_name IN_LIST M_SAME_LAYER AND TARGET ${dep})
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "module ${name} (layer ${M_LAYER}) depends on ${dep}, "
                          "which is not defined by a lower layer")
    endif()
    get_target_property(_dep_layer ${dep} TESSARIN_LAYER)
    if(_dep_layer STREQUAL "_dep_layer-NOTFOUND" OR NOT _dep_layer LESS M_LAYER)
      message(FATAL_ERROR "module ${name} (layer ${M_LAYER}) may not depend on "
                          "${dep} (layer ${_dep_layer})")
    endif()
  endforeach()
  add_library(tessarin_${name} STATIC ${M_SOURCES})
  set_target_properties(tessarin_${name} PROPERTIES TESSARIN_LAYER ${M_LAYER})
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
  target_link_libraries(tessarin_${name}_tests PRIVATE ${T_DEPS} tessarin_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(tessarin_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(tessarin_${name}_tests PRIVATE ${TESSARIN_PCH_HEADERS} <gtest/gtest.h>)
  target_compile_definitions(tessarin_${name}_tests PRIVATE
    TESSARIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
    TESSARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(tessarin_${name}_tests
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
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
endfunction()
