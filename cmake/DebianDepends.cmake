# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it builds the Debian
# package: the package's Depends, from dpkg-shlibdeps with
# packaging/shlibs.local.
#
# dpkg-shlibdeps sees only symbols, and curl_easy_setopt is as old as
# libcurl4; the options the tool sets (CURLOPT_PROTOCOLS_STR and
# CURLOPT_REDIR_PROTOCOLS_STR) need 7.85.0, and an older libcurl rejects them
# at run time. shlibs.local says so in Debian's own way. CPack's own run of
# dpkg-shlibdeps cannot be given that file, and a dependency added beside its
# result would name libcurl4 twice.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(lumbra_work "${CPACK_PACKAGE_DIRECTORY}/_shlibdeps")
  file(REMOVE_RECURSE "${lumbra_work}")
  file(MAKE_DIRECTORY "${lumbra_work}/debian")
  file(WRITE "${lumbra_work}/debian/control" "")
  execute_process(
    COMMAND dpkg-shlibdeps "-L${CPACK_LUMBRA_SHLIBS_LOCAL}" -O -e "${CPACK_LUMBRA_TOOL}"
    WORKING_DIRECTORY "${lumbra_work}"
    OUTPUT_VARIABLE lumbra_shlibdeps
    ERROR_VARIABLE lumbra_shlibdeps_error
    RESULT_VARIABLE lumbra_shlibdeps_result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE "${lumbra_work}")
  if(NOT lumbra_shlibdeps_result EQUAL 0 OR NOT lumbra_shlibdeps MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_LUMBRA_TOOL}: ${lumbra_shlibdeps_error}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${lumbra_shlibdeps}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
