# Debian packages (cpack -G DEB), one per install component:
#   runtime -> libvelto-api2     the shared library (Multi-Arch: same)
#   dev     -> libvelto-api-dev  headers, pkg-config file, CMake package, the .so link
#   tools   -> velto-tools       velto-cash-machine and its unit, velto-check,
#                                velto-print-render, velto-kiosk (the simulated kiosk),
#                                their man pages
#   python  -> python3-velto     the velto Python package (Architecture: all)
# A packaging build is configured with -DCMAKE_INSTALL_PREFIX=/usr, so that GNUInstallDirs
# puts the library in the multiarch directory (lib/<triplet>) where the loader finds it;
# `./run package` does this for amd64 and, with the armhf toolchain file, for the board.

set(VELTO_PACKAGE_MAINTAINER
  "Velto kiosk maintainers <maintainers@users.noreply.c-seed-83b2e1c9.example>"
  CACHE STRING "Maintainer field of the Debian packages")

# Debian architecture of the build's target (amd64, armhf ...), from its multiarch triplet.
if(CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE VELTO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _velto_arch_rc)
  if(NOT _velto_arch_rc EQUAL 0)
    unset(VELTO_DEB_ARCH)
  endif()
endif()

# Every install rule belongs to one of the packages; a rule without a component would be
# left out of all of them.
get_cmake_property(_velto_components COMPONENTS)
list(REMOVE_ITEM _velto_components runtime dev tools python)
if(_velto_components)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "install rules outside the runtime, dev, tools and python components "
      "(${_velto_components}) would be left out of the Debian packages")
  else()
    message(WARNING "install rules outside the runtime, dev, tools and python components: "
      "${_velto_components}")
  endif()
endif()

# Copyright and changelog of each package, where Debian tools look for them. The
# changelog is compressed without a time stamp, so that the two architectures' copies of
# the Multi-Arch: same packages are identical.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(_velto_docs ${PROJECT_SOURCE_DIR}/packaging/copyright)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE _velto_gzip_rc)
if(_velto_gzip_rc EQUAL 0)
  list(APPEND _velto_docs ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
else()
  message(WARNING "gzip failed: the packages will lack their changelog.gz")
endif()
foreach(_velto_pkg runtime:libvelto-api2 dev:libvelto-api-dev tools:velto-tools
    python:python3-velto)
  string(REPLACE ":" ";" _velto_pkg "${_velto_pkg}")
  list(GET _velto_pkg 0 _velto_comp)
  list(GET _velto_pkg 1 _velto_name)
  install(FILES ${_velto_docs}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_velto_name} COMPONENT ${_velto_comp})
endforeach()

# The technician's service guide, where velto-check's manual page points.
install(FILES ${PROJECT_SOURCE_DIR}/docs/service.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velto-tools COMPONENT tools)

# The example unit for the kiosk application's own host program, beside the tools'
# velto-cash-machine.service.
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/kiosk-app.service.example)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/kiosk-app.service.example
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velto-tools/examples
    RENAME kiosk-app.service COMPONENT tools)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velto-api)
set(CPACK_PACKAGE_VENDOR "Velto")
# The build version (cmake/version.cmake): a later build of the tree has a higher
# version, so apt upgrades from one build to the next.
set(CPACK_PACKAGE_VERSION ${VELTO_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELTO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${VELTO_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(VELTO_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELTO_DEB_ARCH})
endif()
# Dependencies from the binaries' own NEEDED entries (dpkg-shlibdeps); the library built
# here is found in the build tree and depended on explicitly below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelto-api2)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "peripheral driver library of the Velto parking pay kiosk
libvelto_api drives the kiosk's card terminal, receipt printer, QR scanner,
bill and coin acceptors and coin hoppers on serial lines, reports to the
parking management system over UDP and, on the cash machine's board, answers
the kiosk's cash commands.
.
This package holds the shared library.")
# The shlibs file: hosts built against this version need at least this version. (Only
# the runtime package holds a shared library.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelto-api-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Nothing else: the pkg-config file requires no other package's, and the headers include
# only the C library's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvelto-api2 (= ${VELTO_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "peripheral driver library of the Velto parking pay kiosk (development files)
libvelto_api drives the kiosk's card terminal, receipt printer, QR scanner,
bill and coin acceptors and coin hoppers on serial lines, reports to the
parking management system over UDP and, on the cash machine's board, answers
the kiosk's cash commands.
.
This package holds the headers, the pkg-config file and the CMake package
for building a kiosk host program against the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velto-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
# velto-print-render draws the printer's Chinese text in WenQuanYi Zen Hei.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvelto-api2 (= ${VELTO_VERSION}), fonts-wqy-zenhei")
# The cash machine's service follows upgrades (restarted when running) and removals
# (stopped); it is never enabled or started on install.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/velto-tools/postinst
  ${PROJECT_SOURCE_DIR}/packaging/velto-tools/prerm
  ${PROJECT_SOURCE_DIR}/packaging/velto-tools/postrm)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools of the Velto parking pay kiosk
velto-cash-machine runs the cash machine's side of the kiosk as a systemd
service; velto-check checks each of the kiosk's devices through the
library's own drivers; velto-print-render shows what the receipt printer
would print from a capture of its serial line; velto-kiosk runs the whole
kiosk on simulated devices, for integrators and their tests.")

# The Python package: pure Python, the same for every architecture. It loads the library
# of this build or a later one; its pytest fixture runs velto-kiosk.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velto)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3:any, libvelto-api2 (>= ${VELTO_VERSION}), velto-tools (>= ${VELTO_VERSION})")
# Its pytest plugin is loaded by pytest only: pytest is for the machines that run the tests.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest")
# Byte-compiled on install and the byte code removed on removal, as Debian's Python
# packages do (py3compile, py3clean).
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/python3-velto/postinst
  ${PROJECT_SOURCE_DIR}/packaging/python3-velto/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python binding of the Velto parking pay kiosk library
The velto package drives the kiosk's devices from Python through
libvelto_api: start-up with each device's readiness, cash payments,
change from the hoppers, card payments, invoices and order tickets, reports
to the parking management system. Failures are exceptions that carry the
library's result code and its sentence.
.
Its pytest plugin puts a kiosk application's own tests in front of the
simulated kiosk (velto-kiosk): the tests insert notes and coins, hold up QR
codes, approve or decline cards, read the printed pages and set device
faults.")

# Finishing touches the DEB generator does not do: Multi-Arch: same on the library's
# packages, compressed manual pages, dpkg's ldconfig trigger.
set(VELTO_DEB_MULTIARCH_SAME libvelto-api2 libvelto-api-dev)
configure_file(${PROJECT_SOURCE_DIR}/packaging/finish-debs.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/finish-debs.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/finish-debs.cmake)

# Read by cpack: refuses a build whose library would not go to the multiarch directory,
# and runs dpkg-shlibdeps for the build's target architecture.
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake)

include(CPack)
