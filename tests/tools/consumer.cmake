# Installs the build BUILD into PREFIX, then configures, builds and runs the
# consumer project SOURCE against it in WORK. Each program must run the CPython
# PYTHON_VERSION that the build embeds, found without LD_LIBRARY_PATH but for
# libkezpy itself in the pkg-config case.
foreach(var BUILD PREFIX SOURCE WORK PYTHON_VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "consumer.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

# Runs a consumer program and checks the CPython version it prints.
function(run_consumer)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE output)
  message(STATUS "${output}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
  string(FIND "${output}" "CPython ${PYTHON_VERSION}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${ARGV} runs another CPython than ${PYTHON_VERSION}: ${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})
foreach(link libkezpy.so libkezpy.so.0)
  if(NOT EXISTS ${PREFIX}/lib/${link})
    message(FATAL_ERROR "the installed tree has no lib/${link}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK})
unset(ENV{LD_LIBRARY_PATH})
run_consumer(${WORK}/consumer_cmake)
run_consumer(${WORK}/consumer_dlopen ${PREFIX}/lib/libkezpy.so)
# pkg-config gives -L without a run path to libkezpy: the loader needs to be
# told.
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib)
run_consumer(${WORK}/consumer_pkgconfig)
