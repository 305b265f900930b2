# Debian packages of the shipped tool: `cpack -G DEB` in a build folder gives
# lumbra-edge-updater_<version>_<arch>.deb for the architecture built for.
# scripts/release/package.sh builds both the amd64 and the arm64 package.

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" lumbra_processor)
if(lumbra_processor MATCHES "^(aarch64|arm64)$")
  set(lumbra_deb_arch arm64)
elseif(lumbra_processor MATCHES "^(x86_64|amd64)$")
  set(lumbra_deb_arch amd64)
else()
  set(lumbra_deb_arch "${lumbra_processor}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumbra-edge-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Lumbra)
set(CPACK_PACKAGE_CONTACT "Lumbra edge team <edge@lumbra.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "updates the service binaries of a Lumbra edge device over HTTPS")
set(CPACK_PACKAGE_DESCRIPTION
    "lumbra-edge-updater is started by keelhub, or by hand, to fetch the newest
firmware of the Lumbra edge services over HTTPS, put each binary in place and
restart its systemd unit. Progress is written as plain lines or as JSON Lines.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${lumbra_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps, for the architecture built
# for, with the lower bound on libcurl4 that the tool needs (see
# cmake/DebianDepends.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/DebianDepends.cmake)
get_target_property(lumbra_tool_dir lumbra-edge-updater BINARY_DIR)
set(CPACK_LUMBRA_TOOL ${lumbra_tool_dir}/lumbra-edge-updater)
set(CPACK_LUMBRA_SHLIBS_LOCAL ${PROJECT_SOURCE_DIR}/packaging/shlibs.local)
# Units are stopped and started with systemctl and systemd-run; a device
# without systemd can still update the binaries that have no unit.
# keelhub's job reads its unit's raw values over the system bus (busctl),
# which a system without a D-Bus broker does not have: there it leaves
# keelhub alone on its old build and says so in its journal.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, default-dbus-system-bus | dbus-system-bus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
