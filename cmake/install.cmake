# cmake --install: the library (libkezpy.so.<major> with its links), the
# headers, the jar (also in a Maven layout), a CMake package (kezpy::kezpy)
# and kezpy.pc.
include(CMakePackageConfigHelpers)

install(TARGETS kezpy EXPORT kezpy-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/kezpy DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The jar as Debian installs jars, share/java/kezpy-<version>.jar with the
# link kezpy.jar, and in a Maven repository layout, with its POM and its
# sources and javadoc jars, for a Maven or Gradle build to depend on
# (ulvo.kez:kezpy:<version> from file://<prefix>/share/maven-repo).
if(TARGET kezpy_java)
  install(FILES ${KEZPY_JAR} DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  install(CODE "file(CREATE_LINK kezpy-${PROJECT_VERSION}.jar
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/java/kezpy.jar\" SYMBOLIC)")
  set(_kezpy_maven_dir ${CMAKE_INSTALL_DATADIR}/maven-repo/ulvo/kez/kezpy/${PROJECT_VERSION})
  configure_file(cmake/java/kezpy.pom.in
    ${CMAKE_CURRENT_BINARY_DIR}/kezpy-${PROJECT_VERSION}.pom @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kezpy-${PROJECT_VERSION}.pom
                ${KEZPY_SOURCES_JAR} ${KEZPY_JAVADOC_JAR}
          DESTINATION ${_kezpy_maven_dir})
  # The repository's jar is a link to the one in share/java, as Debian's
  # Maven repository keeps its jars.
  install(CODE "file(CREATE_LINK ../../../../../java/kezpy-${PROJECT_VERSION}.jar
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_kezpy_maven_dir}/kezpy-${PROJECT_VERSION}.jar\" SYMBOLIC)")
endif()

set(KEZPY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kezpy)
install(EXPORT kezpy-targets NAMESPACE kezpy:: DESTINATION ${KEZPY_CMAKE_DIR})
# The interpreter found for this build, for consumers to find the same one.
set(KEZPY_PYTHON_INCLUDE_DIR "${Python3_INCLUDE_DIRS}")
list(GET Python3_LIBRARIES 0 KEZPY_PYTHON_LIBRARY)
if(NOT JAVA_HOME AND DEFINED ENV{JAVA_HOME})
  set(JAVA_HOME "$ENV{JAVA_HOME}")
endif()
configure_package_config_file(cmake/kezpy-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kezpy-config.cmake
  INSTALL_DESTINATION ${KEZPY_CMAKE_DIR})
# 0.x releases may change the interface with every minor version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kezpy-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kezpy-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kezpy-config-version.cmake
  DESTINATION ${KEZPY_CMAKE_DIR})

# kezpy.pc, relocatable: its prefix is found from the file's own place.
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX
  BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
  OUTPUT_VARIABLE KEZPY_PC_TO_PREFIX)
string(REGEX REPLACE "/$" "" KEZPY_PC_TO_PREFIX "${KEZPY_PC_TO_PREFIX}")
set(KEZPY_PC_CFLAGS "")
foreach(dir IN LISTS Python3_INCLUDE_DIRS JNI_INCLUDE_DIRS)
  string(APPEND KEZPY_PC_CFLAGS " -I${dir}")
endforeach()
string(STRIP "${KEZPY_PC_CFLAGS}" KEZPY_PC_CFLAGS)
cmake_path(GET KEZPY_PYTHON_LIBRARY PARENT_PATH _kezpy_python_libdir)
cmake_path(GET KEZPY_PYTHON_LIBRARY STEM LAST_ONLY _kezpy_python_lib)
string(REGEX REPLACE "^lib" "" _kezpy_python_lib "${_kezpy_python_lib}")
set(KEZPY_PC_LIBS "-L${_kezpy_python_libdir} -l${_kezpy_python_lib}")
# A program linked with these flags needs libpython itself: its run path when
# it is outside the system's folders.
if(KEZPY_PYTHON_LIBRARY_DIR)
  string(APPEND KEZPY_PC_LIBS " -Wl,-rpath,${KEZPY_PYTHON_LIBRARY_DIR}")
endif()
configure_file(cmake/kezpy.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kezpy.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kezpy.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
