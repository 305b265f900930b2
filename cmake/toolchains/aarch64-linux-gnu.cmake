# Cross-build for 64-bit ARM Linux (the edge device) with Debian's
# crossbuild-essential-arm64 and the arm64 development packages installed
# next to the host's (dpkg --add-architecture arm64; scripts/setup/install-cross-deps.sh).
#
#   cmake -S . -B build-arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# Programs built this way run on the host through qemu-user, which is set as
# the emulator for CTest and for discovering tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LUMBRA_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${LUMBRA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LUMBRA_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${LUMBRA_CROSS_TRIPLET}-strip CACHE FILEPATH "strip for arm64 binaries")

# Debian's multiarch layout: arm64 libraries live in the host's /usr, under
# lib/aarch64-linux-gnu; the cross C library lives in /usr/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${LUMBRA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${LUMBRA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Without this pkg-config answers with the host's libcurl and OpenSSL.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LUMBRA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${LUMBRA_CROSS_TRIPLET})
