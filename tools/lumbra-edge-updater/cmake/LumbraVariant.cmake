# lumbra_add_variant(<target> ROOTS <pem file or folder> HOST <host> TIME_LIMIT <seconds>
#                    UNIT_WAIT <seconds> SETTLING <seconds> TRIAL_DIR <folder> [DEPENDS <files>])
# Builds the tool with its own build-time settings: the compiled-in trusted
# roots, the default firmware host, the HTTP time limit, how long a unit may
# take to stop or start, how long a new keelhub must stay up, and the folder
# of keelhub's trial records. The settings are
# also the object library <target>-settings.
set(LUMBRA_VARIANT_DIR ${CMAKE_CURRENT_LIST_DIR})

function(lumbra_add_variant target)
  cmake_parse_arguments(ARG "" "ROOTS;HOST;TIME_LIMIT;UNIT_WAIT;SETTLING;TRIAL_DIR" "DEPENDS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}-config)
  if(NOT ARG_TIME_LIMIT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "LUMBRA_HTTP_TIME_LIMIT_SECONDS must be a positive whole number")
  endif()
  if(NOT ARG_UNIT_WAIT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "LUMBRA_UNIT_WAIT_SECONDS must be a positive whole number")
  endif()
  if(NOT ARG_SETTLING MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "LUMBRA_KEELHUB_SETTLING_SECONDS must be a positive whole number")
  endif()
  if(NOT ARG_TRIAL_DIR MATCHES "^/")
    message(FATAL_ERROR "LUMBRA_KEELHUB_TRIAL_DIR must be an absolute path")
  endif()
  set(LUMBRA_CONFIG_TRIAL_DIR "${ARG_TRIAL_DIR}")
  set(LUMBRA_CONFIG_HOST "${ARG_HOST}")
  set(LUMBRA_CONFIG_SETTLING "${ARG_SETTLING}")
  set(LUMBRA_CONFIG_TIME_LIMIT "${ARG_TIME_LIMIT}")
  set(LUMBRA_CONFIG_UNIT_WAIT "${ARG_UNIT_WAIT}")
  configure_file(${LUMBRA_VARIANT_DIR}/build_config.cpp.in ${gen}/build_config.cpp @ONLY)

  if(IS_DIRECTORY "${ARG_ROOTS}")
    file(GLOB root_files CONFIGURE_DEPENDS "${ARG_ROOTS}/*.crt" "${ARG_ROOTS}/*.pem")
  else()
    set(root_files "${ARG_ROOTS}")
  endif()
  add_custom_command(
    OUTPUT ${gen}/trusted_roots.cpp
    COMMAND ${CMAKE_COMMAND} -DROOTS=${ARG_ROOTS} -DOUTPUT=${gen}/trusted_roots.cpp
            -P ${LUMBRA_VARIANT_DIR}/EmbedRoots.cmake
    DEPENDS ${root_files} ${ARG_DEPENDS} ${LUMBRA_VARIANT_DIR}/EmbedRoots.cmake
    COMMENT "Embedding trusted roots for ${target}"
    VERBATIM)

  # The settings alone, for test and fuzz programs that link the tool's
  # libraries with the settings of one of its builds.
  add_library(${target}-settings OBJECT ${gen}/build_config.cpp ${gen}/trusted_roots.cpp)
  target_link_libraries(${target}-settings PRIVATE lumbra_base lumbra_warnings)

  add_executable(${target} ${LUMBRA_MAIN_SOURCE})
  target_link_libraries(${target} PRIVATE ${target}-settings lumbra_core lumbra_warnings)
endfunction()
