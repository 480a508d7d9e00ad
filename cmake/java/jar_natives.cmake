# Puts LIBRARY into the jar JAR as the copy that NativeLibrary extracts for
# PLATFORM and the CPython minor version PYTHON:
#   ulvo/kez/native/<PLATFORM>/py<PYTHON>/libkezpy.so
#   ulvo/kez/native/<PLATFORM>/libraries   (one line per copy: "<PYTHON> <sha256>")
# The jar is updated only when it or the library changed since the last run
# (STAMP), so that what depends on the jar is not rebuilt for nothing.
#   cmake -DJAR=... -DLIBRARY=... -DPLATFORM=... -DPYTHON=... -DSTAGE=<dir>
#         -DSTAMP=<file> -DJAR_TOOL=<jar> -P jar_natives.cmake
file(SHA256 "${LIBRARY}" library_hash)
file(TIMESTAMP "${JAR}" jar_time "%s" UTC)
set(state "${library_hash} ${jar_time}")
if(EXISTS "${STAMP}")
  file(READ "${STAMP}" old_state)
  if(old_state STREQUAL state)
    return()
  endif()
endif()
file(REMOVE_RECURSE "${STAGE}")
get_filename_component(library_name "${LIBRARY}" NAME)
string(REGEX REPLACE "\\.so\\..*$" ".so" library_name "${library_name}")
file(MAKE_DIRECTORY "${STAGE}/ulvo/kez/native/${PLATFORM}/py${PYTHON}")
file(COPY_FILE "${LIBRARY}" "${STAGE}/ulvo/kez/native/${PLATFORM}/py${PYTHON}/${library_name}")
file(WRITE "${STAGE}/ulvo/kez/native/${PLATFORM}/libraries" "${PYTHON} ${library_hash}\n")
# A copy is updated and renamed over the jar, so that a compiler reading the
# jar meanwhile (the targets built against its classes) sees the whole old
# file or the whole new one, never none.
file(COPY_FILE "${JAR}" "${JAR}.part")
execute_process(COMMAND "${JAR_TOOL}" --update --file "${JAR}.part" -C "${STAGE}" ulvo
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${JAR}.part")
  message(FATAL_ERROR "jar --update of ${JAR} failed")
endif()
file(RENAME "${JAR}.part" "${JAR}")
file(TIMESTAMP "${JAR}" jar_time "%s" UTC)
file(WRITE "${STAMP}" "${library_hash} ${jar_time}")
