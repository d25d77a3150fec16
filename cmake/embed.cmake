# Writes a C++ source that holds the bytes of INPUT as the page resource.
# Usage: cmake -DINPUT=... -DOUTPUT=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the page at build time.\n#include \"web/page.h\"\n\nnamespace qm {\nnamespace {\nconst unsigned char PAGE[] = {\n${bytes}0x00};\n}\n\nstd::string_view index_page() {\n    return {reinterpret_cast<const char*>(PAGE), ${size}};\n}\n\n}  // namespace qm\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
