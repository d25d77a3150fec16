# Writes a C++ source that holds the bytes of the page's files.
#
#   cmake -DINPUT=index.html -DOUTPUT=index_html.cpp -P embed.cmake
#       the page, as index_page()
#   cmake -DINPUT=icon.svg -DFUNCTION=page_icon -DOUTPUT=page_icon.cpp -P embed.cmake
#       any other file, as the function named
#   cmake "-DSCRIPTS=a.js|b.js" -DOUTPUT=page_scripts.cpp -P embed.cmake
#       the page's script modules, as the table page_scripts(), each under
#       its file name
function(hex_bytes path out_bytes out_size)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

if(DEFINED SCRIPTS)
  string(REPLACE "|" ";" scripts "${SCRIPTS}")
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(path IN LISTS scripts)
    get_filename_component(name "${path}" NAME)
    hex_bytes("${path}" bytes size)
    string(APPEND arrays "const unsigned char SCRIPT_${index}[] = {\n${bytes}0x00};\n")
    string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(SCRIPT_${index}), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${OUTPUT}.tmp"
"// Generated from the page's script modules at build time.\n#include \"web/page.h\"\n\nnamespace qm {\nnamespace {\n${arrays}\nconst PageFile SCRIPTS[] = {\n${entries}};\n}  // namespace\n\nstd::span<const PageFile> page_scripts() { return SCRIPTS; }\n\n}  // namespace qm\n")
else()
  if(NOT DEFINED FUNCTION)
    set(FUNCTION index_page)
  endif()
  hex_bytes("${INPUT}" bytes size)
  file(WRITE "${OUTPUT}.tmp"
"// Generated from the page at build time.\n#include \"web/page.h\"\n\nnamespace qm {\nnamespace {\nconst unsigned char PAGE[] = {\n${bytes}0x00};\n}\n\nstd::string_view ${FUNCTION}() {\n    return {reinterpret_cast<const char*>(PAGE), ${size}};\n}\n\n}  // namespace qm\n")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
