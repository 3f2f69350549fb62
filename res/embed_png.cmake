# Turns PNG files into a C++ source of byte arrays, so the program carries its
# art and needs no files beside it at run time.
#   cmake -DOUTPUT=out.cpp -DINPUTS="name1=file1.png|name2=file2.png" -P embed_png.cmake
# Each name becomes `const unsigned char name[]` and `const std::size_t name_SIZE`.
set(text "// Generated from res/*.png by res/embed_png.cmake; do not edit.\n#include <cstddef>\n\n")
string(REPLACE "|" ";" inputs "${INPUTS}")
foreach(pair IN LISTS inputs)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the one long line every 16 bytes to keep compilers and editors calm.
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n  " bytes "${bytes}")
  string(APPEND text "extern const unsigned char ${name}[] = {\n  ${bytes}\n};\n")
  string(APPEND text "extern const std::size_t ${name}_SIZE = ${size};\n\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
