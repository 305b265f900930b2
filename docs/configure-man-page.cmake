# Copies the manual page, naming the default firmware host the tool is built
# with. Run as: cmake -DINPUT=<page> -DOUTPUT=<page> -DHOST=<host> -P configure-man-page.cmake
file(READ "${INPUT}" page)
string(REGEX REPLACE "\n\\.ds lh [^\n]*\n" "\n.ds lh ${HOST}\n" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
