# Fails unless the dynamic symbol table of LIBRARY defines exactly the
# library's entry points and the natives of its Java API.
set(expected
  ConvertJdarrToPydarr
  ConvertJhmapToPydict
  ConvertPydictToJhmap
  Java_ulvo_kez_model_common_Environment_jniInit
  Java_ulvo_kez_model_common_Environment_jniIsInit
  Java_ulvo_kez_model_common_Environment_jniRelease
  Java_ulvo_kez_model_common_NativeLibrary_loadedVersion
  Java_ulvo_kez_python_Interrupts_enter
  Java_ulvo_kez_python_Interrupts_interrupt
  Java_ulvo_kez_python_Kezpy_callsInFlight
  Java_ulvo_kez_python_Kezpy_pythonVersionNative
  Java_ulvo_kez_python_Kezpy_turnCallsAway
  Java_ulvo_kez_python_PythonModule_open
  Java_ulvo_kez_python_PythonNamespace_item
  Java_ulvo_kez_python_PythonNamespace_make
  Java_ulvo_kez_python_PythonNamespace_run
  Java_ulvo_kez_python_PythonObject_call
  Java_ulvo_kez_python_PythonObject_dropLater
  Java_ulvo_kez_python_PythonObject_nextItem
  Java_ulvo_kez_python_PythonObject_operate
  Java_ulvo_kez_python_PythonObject_release
  Java_ulvo_kez_python_PythonOutput_install
  Java_ulvo_kez_python_PythonPool_end
  Java_ulvo_kez_python_PythonPool_make
  Java_ulvo_kez_python_PythonPool_parallel
  Java_ulvo_kez_python_PythonPool_run
  Java_ulvo_kez_python_ThreadStates_linked
  create_py_module
  py_finalize
  py_initialize
  py_isInitialized)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(defined)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND defined ${name})
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported: ${defined}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${defined}")
