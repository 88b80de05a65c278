# Installs the already built libraries into WORK_DIR/prefix, checks that no
# installed header reaches korvel's internals or simdjson, then configures,
# builds and runs the consumer project against that prefix alone, checking
# that no simdjson header directory is on its compile lines.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

file(GLOB_RECURSE headers ${WORK_DIR}/prefix/include/*)
if(NOT headers)
  message(FATAL_ERROR "no header was installed")
endif()
foreach(header ${headers})
  if(header MATCHES "/internal/")
    message(FATAL_ERROR "an internal header was installed: ${header}")
  endif()
  file(STRINGS ${header} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "internal/|simdjson")
      message(FATAL_ERROR "${header} includes what is not installed: ${line}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer/app -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer configure failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --verbose
  RESULT_VARIABLE rc OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log)
if(rc)
  message(FATAL_ERROR "consumer build failed: ${rc}\n${build_log}")
endif()
# Compile lines only (they name main.cpp); linking may name the simdjson library.
string(REPLACE "\n" ";" build_lines "${build_log}")
foreach(line ${build_lines})
  if(line MATCHES " -c .*main\\.cpp" AND line MATCHES "simdjson")
    message(FATAL_ERROR "simdjson reached the consumer's compile line: ${line}")
  endif()
endforeach()
execute_process(COMMAND ${WORK_DIR}/build/app OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(rc OR NOT out MATCHES "gemm")
  message(FATAL_ERROR "consumer run failed (${rc}): ${out}")
endif()

# The installed command finds the server program that serve runs beside it:
# a missing profile is the server's own message, not a missing program.
if(EXISTS ${WORK_DIR}/prefix/bin/korvel-profile)
  execute_process(COMMAND ${WORK_DIR}/prefix/bin/korvel-profile serve ${WORK_DIR}/no-such-profile.json
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR err MATCHES "cannot start the server" OR NOT err MATCHES "no-such-profile.json")
    message(FATAL_ERROR "the installed korvel-profile serve does not reach its server (${rc}): ${err}")
  endif()
endif()
