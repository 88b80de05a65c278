# Installs the build into WORK_DIR/prefix and imports the installed package
# with Debian's python3, which must find it in the package directory alone.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${WORK_DIR}/prefix
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/prefix/${PACKAGE_DIR} PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -c "import korvel, korvel.dask; print(korvel.__file__); print(korvel.read_profile('${PROFILE}'))"
  WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc OR NOT out MATCHES "^${WORK_DIR}/prefix/" OR NOT out MATCHES "2690 samples")
  message(FATAL_ERROR "installed module failed (${rc}): ${out}${err}")
endif()
