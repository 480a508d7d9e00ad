# Writes the bytes of INPUT as a C++ array definition into OUTPUT:
#   cmake -DINPUT=<file> -DOUTPUT=<file.inc> -DNAME=<identifier> -P embed_bytes.cmake
# The output defines `static const unsigned char NAME[]`; it is rewritten only
# when its text changes, so that what includes it is not rebuilt for nothing.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
math(EXPR length "${digits} / 2")
set(text "// Generated from ${INPUT} by cmake/embed_bytes.cmake; ${length} bytes.\n")
string(APPEND text "static const unsigned char ${NAME}[] = {\n    ${bytes}\n};\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
