# The Debian package that `make package` builds (CPack): one package, kezpy,
# with all that `cmake --install` installs (library, headers, CMake package,
# kezpy.pc, jar) and the files Debian asks of every package, under /usr. Build
# it from the `package` preset, which configures for prefix /usr so that
# GNUInstallDirs gives the multiarch libdir (lib/<triplet>) that the library,
# the CMake package and kezpy.pc are installed to; cpack refuses any other
# prefix. Only a top-level build packages: a project that adds kezpy as a
# subdirectory keeps its own CPack settings.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(KEZPY_PACKAGE_MAINTAINER "kezpy developers <kezpy@ulvo.example>" CACHE STRING
  "The Maintainer field of the Debian package (Name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kezpy)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KEZPY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "embedded CPython for JVM applications")
set(CPACK_PACKAGE_DESCRIPTION [[
kezpy lets a Java application run Python inside its own process: it embeds
one CPython interpreter, which the JVM starts and stops, and converts maps,
matrices and dictionaries between Java and Python.

This package holds the shared library libkezpy and the jar of its Java API
(/usr/share/java/kezpy.jar, and in a Maven layout under
/usr/share/maven-repo), and what native modules are built with: the headers,
a CMake package (find_package(kezpy), target kezpy::kezpy) and a pkg-config
file. Building them also needs the development files of the same CPython and
the JDK whose headers kezpy was built with, which the package suggests.]])

# Depends: the shared libraries that libkezpy links (libpython3.X, the C++
# runtime, libc), with the versions dpkg-shlibdeps reads from them; the
# shlibs file lets packages built against libkezpy depend on this one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader's cache is refreshed by libc's ldconfig trigger. CPack also
# writes a postinst and a postrm that run ldconfig, for any library under
# /usr/lib, with no setting to leave them out; they do the same work again.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_STRIP_FILES ON)

# The jar needs a Java 11 runtime; libkezpy itself does not (native code may
# use it without the jar), so the runtime is only recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-jre-headless | java11-runtime-headless")

# Building against the headers, the CMake package or kezpy.pc needs the
# CPython headers and the JDK's jni.h at the paths they name: the Debian
# packages that hold exactly those files.
find_program(KEZPY_DPKG_QUERY dpkg-query)
set(_kezpy_suggests "")
if(KEZPY_DPKG_QUERY)
  set(_kezpy_dev_files "")
  foreach(dir IN LISTS Python3_INCLUDE_DIRS)
    if(EXISTS "${dir}/Python.h")
      list(APPEND _kezpy_dev_files "${dir}/Python.h")
    endif()
  endforeach()
  list(GET Python3_LIBRARIES 0 _kezpy_python_library)
  list(APPEND _kezpy_dev_files "${_kezpy_python_library}")
  foreach(dir IN LISTS JNI_INCLUDE_DIRS)
    if(EXISTS "${dir}/jni.h")
      list(APPEND _kezpy_dev_files "${dir}/jni.h")
    endif()
  endforeach()
  foreach(file IN LISTS _kezpy_dev_files)
    execute_process(COMMAND ${KEZPY_DPKG_QUERY} --search "${file}"
      RESULT_VARIABLE result OUTPUT_VARIABLE owner ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    # "libpython3.11-dev:amd64: /usr/include/python3.11/Python.h"
    if(result EQUAL 0 AND owner MATCHES "^([^:, ]+)")
      list(APPEND _kezpy_suggests "${CMAKE_MATCH_1}")
    else()
      message(STATUS "No Debian package holds ${file}: the package will not suggest it")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _kezpy_suggests)
endif()
list(JOIN _kezpy_suggests ", " CPACK_DEBIAN_PACKAGE_SUGGESTS)

# Files that only the package carries, in a component that a plain
# `cmake --install` leaves out: the copyright, the changelog as Debian wants
# it (gzip -9n: no name or time stamp in the header, so the same text gives
# the same bytes), and lintian's overrides.
install(FILES packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kezpy
  COMPONENT debian EXCLUDE_FROM_ALL)
install(CODE "
  set(_kezpy_doc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  file(MAKE_DIRECTORY \"\${_kezpy_doc}\")
  execute_process(COMMAND gzip -9 -n -c \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog\"
    OUTPUT_FILE \"\${_kezpy_doc}/changelog.Debian.gz\" RESULT_VARIABLE _kezpy_result)
  if(NOT _kezpy_result EQUAL 0)
    message(FATAL_ERROR \"gzip of packaging/debian/changelog failed: \${_kezpy_result}\")
  endif()
  file(CHMOD \"\${_kezpy_doc}/changelog.Debian.gz\"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
  COMPONENT debian EXCLUDE_FROM_ALL)
# Everything a plain install installs ("ALL": no component named), then the
# package's own component.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

# Checked when cpack runs rather than at every configure: the prefix, and
# that the changelog's latest entry is this version.
set(KEZPY_PACKAGE_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(KEZPY_PACKAGE_CHANGELOG "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog")
configure_file(packaging/cpack-checks.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kezpy-cpack-checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/kezpy-cpack-checks.cmake)

include(CPack)
