# The CPython that the library embeds. One of these chooses it:
#   Python3_INCLUDE_DIR and Python3_LIBRARY  its headers and its shared
#                                            libpython (libpython3.X.so), as
#                                            FindPython3 takes them
#   Python3_EXECUTABLE                       an interpreter, asked for its
#                                            headers and shared libpython
#   Python3_ROOT_DIR                         an installation prefix: its
#                                            newest bin/python3.X, asked so
# Give one of them; with none, the system's python3 (/usr/bin/python3: on Debian the release's
# default CPython) is asked, and FindPython3's own search is the fallback.
# Asking the interpreter works for every CPython, also those newer than the
# running CMake knows by version. The configure stops when the CPython found
# is not the one asked for, or has no shared libpython.
#
# Sets KEZPY_PYTHON_LIBRARY_DIR: the folder of that libpython, when it is
# outside the linker's own folders (a run path is needed), else empty; and
# KEZPY_PYTHON_EXECUTABLE: the interpreter that was asked, or empty.

set(KEZPY_PYTHON_MIN 3.7)
set(KEZPY_PYTHON_MAX 3.15)

# Asks the interpreter `python` for its version, headers and shared
# libpython: sets <out>_VERSION, <out>_INCLUDE_DIR and <out>_LIBRARY, or
# <out>_ERROR with the reason it does not suit.
function(kezpy_ask_python python out)
  execute_process(
    COMMAND "${python}" -I -c [=[
import os, sys, sysconfig
if sys.implementation.name != "cpython":
    sys.exit("it is %s, not CPython" % sys.implementation.name)
if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
    sys.exit("it has no shared libpython (it was built without --enable-shared)")
library = os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY"))
include = sysconfig.get_paths()["include"]
v = sys.version_info
package = "python%d.%d-dev" % v[:2]
if not os.path.isfile(library):
    sys.exit("its libpython %s is missing (on Debian: package %s)" % (library, package))
if not os.path.isfile(os.path.join(include, "Python.h")):
    sys.exit("its headers are missing from %s (on Debian: package %s)" % (include, package))
print("%d.%d.%d;%s;%s" % (v[0], v[1], v[2], include, library))
]=]
    RESULT_VARIABLE result OUTPUT_VARIABLE answer ERROR_VARIABLE reason
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  list(LENGTH answer fields)
  if(result EQUAL 0 AND fields EQUAL 3)
    list(GET answer 0 version)
    list(GET answer 1 include)
    list(GET answer 2 library)
    set(${out}_VERSION "${version}" PARENT_SCOPE)
    set(${out}_INCLUDE_DIR "${include}" PARENT_SCOPE)
    set(${out}_LIBRARY "${library}" PARENT_SCOPE)
    set(${out}_ERROR "" PARENT_SCOPE)
  else()
    if(NOT reason)
      set(reason "it does not run (${result})")
    endif()
    set(${out}_ERROR "${reason}" PARENT_SCOPE)
  endif()
endfunction()

# The version that a CPython's headers declare (patchlevel.h), or empty.
function(kezpy_header_version include out)
  set(version "")
  if(EXISTS "${include}/patchlevel.h")
    file(STRINGS "${include}/patchlevel.h" line REGEX "^#define[ \t]+PY_VERSION[ \t]+\"")
    if(line MATCHES "\"([0-9]+\\.[0-9]+\\.[0-9]+)")
      set(version "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# One way at a time: a variable left in the cache by an earlier configure
# would otherwise decide silently.
set(_kezpy_ways "")
if(Python3_INCLUDE_DIR OR Python3_LIBRARY)
  list(APPEND _kezpy_ways "Python3_INCLUDE_DIR/Python3_LIBRARY")
endif()
foreach(way Python3_EXECUTABLE Python3_ROOT_DIR)
  if(${way})
    list(APPEND _kezpy_ways ${way})
  endif()
endforeach()
list(LENGTH _kezpy_ways _kezpy_way_count)
if(_kezpy_way_count GREATER 1)
  string(REPLACE ";" ", " _kezpy_ways "${_kezpy_ways}")
  message(FATAL_ERROR "The CPython is chosen in more than one way (${_kezpy_ways}); give one, and "
                      "remove the others from the cache (for instance -U Python3_ROOT_DIR).")
endif()

set(KEZPY_PYTHON_EXECUTABLE "")
set(_kezpy_python_asked "")    # how it was asked for, for the messages
set(_kezpy_python_expected "") # the major.minor version asked for
if(Python3_INCLUDE_DIR OR Python3_LIBRARY)
  if(NOT (Python3_INCLUDE_DIR AND Python3_LIBRARY))
    message(FATAL_ERROR "Give both Python3_INCLUDE_DIR and Python3_LIBRARY (the folder of Python.h "
                        "and the shared libpython3.X.so), or neither.")
  endif()
  set(_kezpy_python_asked "Python3_INCLUDE_DIR=${Python3_INCLUDE_DIR}")
  kezpy_header_version("${Python3_INCLUDE_DIR}" _kezpy_version)
  if(NOT _kezpy_version)
    message(FATAL_ERROR "Python3_INCLUDE_DIR=${Python3_INCLUDE_DIR} holds no CPython headers "
                        "(no patchlevel.h).")
  endif()
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" _kezpy_python_expected "${_kezpy_version}")
  cmake_path(GET Python3_LIBRARY FILENAME _kezpy_library_name)
  if(NOT _kezpy_library_name MATCHES "^libpython${_kezpy_python_expected}")
    message(FATAL_ERROR "Python3_LIBRARY=${Python3_LIBRARY} is not the libpython of the CPython "
                        "${_kezpy_version} headers in ${Python3_INCLUDE_DIR}.")
  endif()
else()
  set(_kezpy_interpreter "")
  if(Python3_EXECUTABLE)
    set(_kezpy_interpreter "${Python3_EXECUTABLE}")
    set(_kezpy_python_asked "Python3_EXECUTABLE=${Python3_EXECUTABLE}")
  elseif(Python3_ROOT_DIR)
    # The newest python3.X of the prefix.
    file(GLOB _kezpy_candidates "${Python3_ROOT_DIR}/bin/python3.[0-9]*")
    set(_kezpy_best_minor -1)
    foreach(candidate IN LISTS _kezpy_candidates)
      if(candidate MATCHES "/python3\\.([0-9]+)$" AND CMAKE_MATCH_1 GREATER _kezpy_best_minor)
        set(_kezpy_best_minor ${CMAKE_MATCH_1})
        set(_kezpy_interpreter "${candidate}")
      endif()
    endforeach()
    set(_kezpy_python_asked "Python3_ROOT_DIR=${Python3_ROOT_DIR}")
    if(NOT _kezpy_interpreter)
      message(FATAL_ERROR "Python3_ROOT_DIR=${Python3_ROOT_DIR} has no bin/python3.X.")
    endif()
  elseif(EXISTS /usr/bin/python3)
    set(_kezpy_interpreter /usr/bin/python3)
  endif()

  if(_kezpy_interpreter)
    kezpy_ask_python("${_kezpy_interpreter}" _kezpy_py)
    if(_kezpy_py_ERROR)
      if(_kezpy_python_asked)
        message(FATAL_ERROR "${_kezpy_python_asked}: ${_kezpy_interpreter} cannot be embedded: "
                            "${_kezpy_py_ERROR}")
      endif()
      message(STATUS "The system's ${_kezpy_interpreter} cannot be embedded (${_kezpy_py_ERROR}); "
                     "searching for another CPython")
    else()
      if(NOT _kezpy_python_asked)
        set(_kezpy_python_asked "the system's ${_kezpy_interpreter}")
      endif()
      string(REGEX MATCH "^[0-9]+\\.[0-9]+" _kezpy_python_expected "${_kezpy_py_VERSION}")
      set(KEZPY_PYTHON_EXECUTABLE "${_kezpy_interpreter}")
      # FindPython3 takes these as given, whatever versions it knows.
      set(Python3_INCLUDE_DIR "${_kezpy_py_INCLUDE_DIR}")
      set(Python3_LIBRARY "${_kezpy_py_LIBRARY}")
    endif()
  endif()
endif()

find_package(Python3 ${KEZPY_PYTHON_MIN} REQUIRED COMPONENTS Development.Embed)
list(GET Python3_LIBRARIES 0 _kezpy_python_library)
string(REGEX MATCH "^[0-9]+\\.[0-9]+" _kezpy_found "${Python3_VERSION}")
if(_kezpy_python_expected AND NOT _kezpy_found VERSION_EQUAL _kezpy_python_expected)
  message(FATAL_ERROR "Asked for CPython ${_kezpy_python_expected} (${_kezpy_python_asked}), but "
                      "found CPython ${Python3_VERSION} (${_kezpy_python_library}). Variables "
                      "left in the cache by an earlier configure may decide: configure a new build "
                      "folder, or remove them (-U 'Python3_*').")
endif()
if(_kezpy_found VERSION_GREATER KEZPY_PYTHON_MAX)
  message(WARNING "CPython ${Python3_VERSION} is newer than kezpy is tested with "
                  "(${KEZPY_PYTHON_MIN} to ${KEZPY_PYTHON_MAX}).")
endif()
# A free-threaded CPython (Py_GIL_DISABLED) has no interpreter lock, which
# the library relies on throughout (docs/free-threading.md): refused here, as
# it is by py_ref.h for a build outside this project's CMake. Debian's
# pyconfig.h only includes the multiarch one, so the header is compiled.
include(CheckCXXSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${Python3_INCLUDE_DIRS})
set(CMAKE_REQUIRED_QUIET ON)
unset(KEZPY_PYTHON_GIL_DISABLED CACHE)
check_cxx_symbol_exists(Py_GIL_DISABLED pyconfig.h KEZPY_PYTHON_GIL_DISABLED)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_QUIET)
if(KEZPY_PYTHON_GIL_DISABLED)
  message(FATAL_ERROR "CPython ${Python3_VERSION} (${_kezpy_python_library}) is a free-threaded "
                      "build (Py_GIL_DISABLED); kezpy relies on the interpreter lock: choose a "
                      "CPython built with it (see docs/free-threading.md)")
endif()
message(STATUS "Embedding CPython ${Python3_VERSION}: ${_kezpy_python_library}")

# A libpython outside the linker's own folders is found at run time through a
# run path, in the build tree (CMake's own) and when installed (set here).
cmake_path(GET _kezpy_python_library PARENT_PATH KEZPY_PYTHON_LIBRARY_DIR)
file(REAL_PATH "${KEZPY_PYTHON_LIBRARY_DIR}" _kezpy_python_dir)
foreach(dir IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(REAL_PATH "${dir}" _kezpy_implicit)
  if(_kezpy_implicit STREQUAL _kezpy_python_dir)
    set(KEZPY_PYTHON_LIBRARY_DIR "")
    break()
  endif()
endforeach()
