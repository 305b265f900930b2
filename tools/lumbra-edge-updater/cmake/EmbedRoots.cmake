# Turns a PEM bundle, or every certificate in a folder, into a C++ byte array.
# Run as: cmake -DROOTS=<file or folder> -DOUTPUT=<file.cpp> -P EmbedRoots.cmake
if(IS_DIRECTORY "${ROOTS}")
  file(GLOB files "${ROOTS}/*.crt" "${ROOTS}/*.pem")
  list(SORT files)
else()
  set(files "${ROOTS}")
endif()
if(NOT files)
  message(FATAL_ERROR "no trusted root certificates found at '${ROOTS}'")
endif()

set(pem "")
foreach(f IN LISTS files)
  file(READ "${f}" content)
  string(APPEND pem "${content}\n")
endforeach()
if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "'${ROOTS}' holds no PEM certificate")
endif()

string(HEX "${pem}" hex)
string(LENGTH "${pem}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the trusted roots chosen at build time. Do not edit.
#include \"base/build_config.hpp\"

namespace lumbra::build_config {
namespace {
constexpr unsigned char kTrustedRootsPem[] = {
${bytes}
};
}  // namespace

std::string_view trusted_roots_pem() {
  return {reinterpret_cast<const char*>(kTrustedRootsPem), ${size}};
}

}  // namespace lumbra::build_config
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
