# lumbra_add_library(<name> SOURCES <files> [DEPENDS <targets>] [TESTS <files>])
# One folder of src/ as a static library. Headers are included from src/ by
# folder ("url/url.hpp"); DEPENDS names only the layers beneath. The folder's
# unit tests are collected here and built into the one test program by
# tests/CMakeLists.txt.
function(lumbra_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;TESTS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${LUMBRA_SOURCE_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE lumbra_warnings)
  list(TRANSFORM ARG_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY LUMBRA_UNIT_TESTS ${ARG_TESTS})
endfunction()
