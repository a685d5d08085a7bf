# Fails when the node program BIN names a shared library it links statically
# (libstdc++, libgcc_s) or one that would load libstdc++.so again (spdlog,
# fmt): a symbol that logging_libraries.cpp does not define brings them back.
execute_process(COMMAND ${READELF} -d ${BIN} OUTPUT_VARIABLE dyn COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\[(libstdc\\+\\+|libgcc_s|libspdlog|libfmt)[^]]*\\]" bad "${dyn}")
if(bad)
  message(FATAL_ERROR "${BIN} needs ${bad}: the C++ runtime would be loaded beside its static copy")
endif()
