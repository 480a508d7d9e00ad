# Installs the build BUILD into PREFIX, then configures, builds and runs the
# consumer project SOURCE against it in WORK.
foreach(var BUILD PREFIX SOURCE WORK)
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
run(${WORK}/consumer_cmake)
# pkg-config gives -L without a run path: the loader needs to be told.
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib)
run(${WORK}/consumer_pkgconfig)
