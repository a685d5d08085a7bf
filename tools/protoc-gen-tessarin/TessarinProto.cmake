# Compiling .proto files with protoc-gen-tessarin.
#
#   tessarin_proto_library(<target> [LAYER <n>] FILES peer_rpc.proto ... [DEPS <targets>] [PROTO_DIR <dir>])
#
# FILES are paths relative to proto/ (or to protobuf's include directory for the
# google/protobuf/*.proto files). Each x/y.proto becomes
# ${PROJECT_BINARY_DIR}/gen/pb/x/y.pb.h and .pb.cc, compiled into the static
# library <target>, which links the runtime (tessarin_proto) and DEPS (the
# targets holding the imported files' code). LAYER (default 2, just above the
# runtime) must exceed the layers of DEPS.
find_package(Protobuf REQUIRED)
set(Protobuf_PROTOC_EXECUTABLE ${Protobuf_PROTOC_EXECUTABLE} CACHE INTERNAL "")
set(Protobuf_INCLUDE_DIR ${Protobuf_INCLUDE_DIR} CACHE INTERNAL "")

set(TESSARIN_PROTO_DIR ${PROJECT_SOURCE_DIR}/proto CACHE INTERNAL "")
set(TESSARIN_GEN_DIR ${PROJECT_BINARY_DIR}/gen CACHE INTERNAL "")

# Generates the sources of FILES; their paths go into <out_var>.
# PROTO_DIR (default proto/) is where FILES are looked up first.
function(tessarin_proto_generate out_var)
  cmake_parse_arguments(P "" "PROTO_DIR" "FILES" ${ARGN})
  if(NOT P_PROTO_DIR)
    set(P_PROTO_DIR ${TESSARIN_PROTO_DIR})
  endif()
  set(_includes -I${TESSARIN_PROTO_DIR} -I${Protobuf_INCLUDE_DIR})
  if(NOT P_PROTO_DIR STREQUAL TESSARIN_PROTO_DIR)
    list(PREPEND _includes -I${P_PROTO_DIR})
  endif()
  file(GLOB_RECURSE _all_protos CONFIGURE_DEPENDS ${TESSARIN_PROTO_DIR}/*.proto ${P_PROTO_DIR}/*.proto)
  set(_srcs)
  foreach(f ${P_FILES})
    if(EXISTS ${P_PROTO_DIR}/${f})
      set(_abs ${P_PROTO_DIR}/${f})
    else()
      set(_abs ${Protobuf_INCLUDE_DIR}/${f})
    endif()
    string(REGEX REPLACE "\\.proto$" "" _stem ${f})
    set(_h ${TESSARIN_GEN_DIR}/pb/${_stem}.pb.h)
    set(_cc ${TESSARIN_GEN_DIR}/pb/${_stem}.pb.cc)
    add_custom_command(
      OUTPUT ${_h} ${_cc}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSARIN_GEN_DIR}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE}
        --plugin=protoc-gen-tessarin=$<TARGET_FILE:protoc-gen-tessarin>
        --tessarin_out=${TESSARIN_GEN_DIR}
        ${_includes}
        ${f}
      DEPENDS protoc-gen-tessarin ${_abs} ${_all_protos}
      COMMENT "protoc-gen-tessarin ${f}"
      VERBATIM)
    list(APPEND _srcs ${_h} ${_cc})
  endforeach()
  set(${out_var} ${_srcs} PARENT_SCOPE)
endfunction()

# Makes every program that links <target> link the generated code of FILES,
# whose registration runs at start-up: an archive member nothing names would
# otherwise be left out, and its messages unknown by type URL.
function(tessarin_proto_keep_registration target)
  cmake_parse_arguments(P "" "" "FILES" ${ARGN})
  foreach(f ${P_FILES})
    string(REGEX REPLACE "\\.proto$" "" _stem ${f})
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" _stem ${_stem})
    set(_fn register_${_stem})
    string(LENGTH ${_fn} _len)
    # tessarin::pb::register_<stem>()
    target_link_options(${target} INTERFACE "LINKER:--undefined=_ZN8tessarin2pb${_len}${_fn}Ev")
  endforeach()
endfunction()

function(tessarin_proto_library target)
  cmake_parse_arguments(P "" "PROTO_DIR;LAYER" "FILES;DEPS" ${ARGN})
  if(NOT P_LAYER)
    set(P_LAYER 2)
  endif()
  if(P_PROTO_DIR)
    tessarin_proto_generate(_srcs PROTO_DIR ${P_PROTO_DIR} FILES ${P_FILES})
  else()
    tessarin_proto_generate(_srcs FILES ${P_FILES})
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${TESSARIN_GEN_DIR})
  target_link_libraries(${target} PUBLIC tessarin_proto ${P_DEPS})
  tessarin_proto_keep_registration(${target} FILES ${P_FILES})
  tessarin_register_layer(${target} ${P_LAYER})
  # Generated messages have no coroutine; sources added to the target are
  # held to that by the include check.
  set_target_properties(${target} PROPERTIES TESSARIN_NO_COROUTINES TRUE)
endfunction()
