# Configures the project SOURCE (library only) in fresh folders under WORK,
# once for each way of choosing a CPython, and checks that the configure
# embeds CPython VERSION or stops with the reason. EXECUTABLE is the build's
# interpreter (empty when it was chosen by its headers and library, and the
# cases that need one are left out); INCLUDE_DIR and LIBRARY are its headers
# and libpython.
foreach(var SOURCE WORK VERSION INCLUDE_DIR LIBRARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "python_choice.cmake needs -D${var}=...")
  endif()
endforeach()

set(failures "")
# configure(<case> OK|FAILS <text the output must hold> <cache arguments>...)
function(configure case outcome text)
  set(build ${WORK}/${case})
  file(REMOVE_RECURSE ${build})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DKEZPY_BUILD_TESTS=OFF
            -DKEZPY_BUILD_EXAMPLES=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  set(problem "")
  if(outcome STREQUAL "OK" AND NOT result EQUAL 0)
    set(problem "the configure failed")
  elseif(outcome STREQUAL "FAILS" AND result EQUAL 0)
    set(problem "the configure succeeded")
  endif()
  string(FIND "${flat}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND problem " no \"${text}\" in its output")
  endif()
  if(problem)
    message(STATUS "${case}: ${problem}:\n${output}")
    set(failures "${failures} ${case}" PARENT_SCOPE)
  else()
    message(STATUS "${case}: ok")
  endif()
  file(REMOVE_RECURSE ${build})
endfunction()

set(embeds "Embedding CPython ${VERSION}: ")
configure(header_and_library OK "${embeds}"
  -DPython3_INCLUDE_DIR=${INCLUDE_DIR} -DPython3_LIBRARY=${LIBRARY})
configure(header_only FAILS "Give both Python3_INCLUDE_DIR and Python3_LIBRARY"
  -DPython3_INCLUDE_DIR=${INCLUDE_DIR})
configure(another_versions_library FAILS "is not the libpython of the CPython ${VERSION} headers"
  -DPython3_INCLUDE_DIR=${INCLUDE_DIR} -DPython3_LIBRARY=${WORK}/libpython2.9.so)
configure(no_such_interpreter FAILS "cannot be embedded"
  -DPython3_EXECUTABLE=${WORK}/no-such-python)
configure(empty_root FAILS "has no bin/python3.X" -DPython3_ROOT_DIR=${WORK})
if(EXECUTABLE)
  configure(executable OK "${embeds}" -DPython3_EXECUTABLE=${EXECUTABLE})
  # A prefix whose newest python3.X is the build's interpreter.
  file(REMOVE_RECURSE ${WORK}/root)
  file(MAKE_DIRECTORY ${WORK}/root/bin)
  file(CREATE_LINK ${EXECUTABLE} ${WORK}/root/bin/python3.99 SYMBOLIC)
  configure(root_dir OK "${embeds}" -DPython3_ROOT_DIR=${WORK}/root)
  configure(two_ways FAILS "chosen in more than one way"
    -DPython3_EXECUTABLE=${EXECUTABLE} -DPython3_ROOT_DIR=${WORK}/root)
endif()

if(failures)
  message(FATAL_ERROR "cases that failed:${failures}")
endif()
