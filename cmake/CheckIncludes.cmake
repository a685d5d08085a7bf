# Build step: fails when a module includes a header of its own layer or a
# higher one, or when a module without coroutines includes an Asio executor,
# awaitable or spawn header or a header of a module that has them. MAP lists
# "header|owner target|layer[|no coroutines: 1 or 0, default 0]" per line (written by
# tessarin_check_layers()); every source header in it is scanned.
file(STRINGS ${MAP} rows)
set(files "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 key)
  list(GET fields 1 owner_${key})
  list(GET fields 2 layer_${key})
  set(pure_${key} 0)
  list(LENGTH fields n)
  if(n GREATER 3)
    list(GET fields 3 pure_${key})
  endif()
  if(EXISTS ${SRC}/${key})
    list(APPEND files ${key})
  endif()
endforeach()

# What a module without coroutines may not name: the whole of Asio, its
# executors, awaitables, spawns and the operators over them.
set(coroutine_headers
  "^boost/asio(\\.hpp|/(any_io_executor|awaitable|co_spawn|deferred|detached|dispatch|executor|io_context|post|spawn|steady_timer|strand|this_coro|use_awaitable)\\.hpp|/experimental/.*)$")

set(errors "")
foreach(key ${files})
  get_filename_component(dir ${key} DIRECTORY)
  if(pure_${key})
    file(STRINGS ${SRC}/${key} sys REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line ${sys})
      string(REGEX MATCH "<([^>]+)>" _ "${line}")
      set(sys_inc ${CMAKE_MATCH_1})
      if(sys_inc MATCHES "${coroutine_headers}")
        string(APPEND errors "  src/${key} (${owner_${key}}, no coroutines) includes <${sys_inc}>\n")
      endif()
    endforeach()
  endif()
  file(STRINGS ${SRC}/${key} incs REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${incs})
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(inc ${CMAKE_MATCH_1})
    # A path relative to the including file's folder counts as what it names.
    if(EXISTS ${SRC}/${dir}/${inc})
      get_filename_component(abs ${SRC}/${dir}/${inc} ABSOLUTE)
      file(RELATIVE_PATH inc ${SRC} ${abs})
    endif()
    if(NOT DEFINED owner_${inc} OR owner_${inc} STREQUAL owner_${key})
      continue()
    endif()
    if(pure_${key} AND NOT pure_${inc})
      string(APPEND errors "  src/${key} (${owner_${key}}, no coroutines) includes ${inc} "
                           "(${owner_${inc}}, which has coroutines)\n")
    endif()
    if(NOT layer_${inc} LESS layer_${key})
      string(APPEND errors "  src/${key} (${owner_${key}}, layer ${layer_${key}}) includes ${inc} "
                           "(${owner_${inc}}, layer ${layer_${inc}})\n")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "a module may include only headers of lower layers, and one without "
                      "coroutines only headers without them:\n${errors}")
endif()
file(TOUCH ${STAMP})
