# Cross-build for the kiosk board: 32-bit ARM, hard-float (Debian armhf).
# Uses Debian's cross compiler (g++-arm-linux-gnueabihf) and the armhf multiarch -dev
# packages; test binaries run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: armhf libraries live in /usr/lib/arm-linux-gnueabihf, headers are shared
# with the build machine in /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(VELTO_QEMU_ARM qemu-arm)
if(VELTO_QEMU_ARM)
  # The armhf multiarch C library (libc6:armhf) provides the loader and libraries, so
  # qemu needs no separate sysroot.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTO_QEMU_ARM})
endif()
