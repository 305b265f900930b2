# Turns a text file into a C++ function that returns it, byte for byte.
# Run as: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name>
#               -DHEADER=<include> [-DSHELL_COMMENTS=OFF] -P EmbedText.cmake
# With SHELL_COMMENTS=OFF the file is a shell script whose comment lines and
# blank lines are left out: they are for its readers in the source tree, and
# would only make the binary and what the script is handed to bigger. Only
# whole lines go, those whose first character other than a blank is "#", so
# the script must hold no here-document or multi-line string.
file(READ "${INPUT}" text HEX)
if(DEFINED SHELL_COMMENTS AND NOT SHELL_COMMENTS)
  file(READ "${INPUT}" text)
  # Each comment line goes with the line break before it; a leading one is
  # added so that the first line is matched alike and dropped again below.
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "" text "\n${text}")
  # A run of blank lines shrinks by about half each pass.
  set(before "")
  while(NOT before STREQUAL text)
    set(before "${text}")
    string(REGEX REPLACE "\n[ \t]*\n" "\n" text "${text}")
  endwhile()
  string(REGEX REPLACE "^\n" "" text "${text}")
  string(HEX "${text}" text)
endif()
string(LENGTH "${text}" hex_size)
math(EXPR size "${hex_size} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${text}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source} when the tool is built. Do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
constexpr unsigned char kText[] = {
${bytes}
};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kText), ${size}}; }

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
