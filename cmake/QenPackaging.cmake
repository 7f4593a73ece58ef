# Debian packages with CPack's DEB generator (./run package). The names
# follow QEN_QT_MAJOR (cmake/QenNames.cmake); the version is the project's.
# Library dependencies are computed by dpkg-shlibdeps from the binaries.
# SPDX-License-Identifier: MIT

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morlisk-qen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Morlisk_Qen developers <devel@morlisk-qen.invalid>")
# No common summary: CPack would put it above every package's own synopsis.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Component dependencies become package dependencies on the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_COMPONENTS_ALL ${QEN_DEB_COMPONENTS})
# A cross build's packages are for the target's architecture (its
# toolchain file names it), a native build's for this machine's.
if(NOT QEN_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QEN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QEN_DEB_ARCH})

# The runtime library. Its shlibs file lets programs linked with it depend
# on this version or later.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QEN_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by libc's trigger, not by ldconfig calls
# in maintainer scripts (./run package takes CPack's calls out again). The
# Qt 6 library is off the loader's path: nothing to refresh.
if(QEN_LIB_SUBDIR STREQUAL "")
  file(WRITE ${CMAKE_BINARY_DIR}/debian/runtime/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/runtime/triggers)
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "PLC programming-port driver for panel runtimes (Qt ${QEN_QT_MAJOR})
libMorlisk_Qen.so.1 reads and writes the memory of a family of small PLCs
over their ASCII programming-port protocol, for the runtime of an operator
panel that loads it. The runtime owns the serial line; the driver builds
the frames, checks and decodes the replies and keeps a register image.")

# Headers, the unversioned link, pkg-config and CMake files. The headers
# include Qt's, hence the Qt development package.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QEN_DEB_DEV})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
if(QEN_QT_MAJOR STREQUAL "5")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS qtbase5-dev)
else()
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS qt6-base-dev)
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "PLC programming-port driver for panel runtimes (Qt ${QEN_QT_MAJOR}, development)
The contract headers, the pkg-config file ${QEN_PKGCONFIG_NAME},
the CMake package ${QEN_CMAKE_PACKAGE} and the integrator's guide.")

# The field tools. qenhost loads the driver with dlopen, so dpkg-shlibdeps
# cannot see that dependency: it is stated.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QEN_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
# qenpanel keeps its alarm and trend history through Qt SQL's SQLite driver,
# a plugin Qt loads at run time, which no library dependency names. History
# is optional (the panel runs without it), hence a recommendation.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libqt${QEN_QT_MAJOR}sql${QEN_QT_MAJOR}-sqlite")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "PLC programming-port tools: field tool, simulator, gateway, panel
qenhost loads the driver as a panel runtime does and reads and writes PLC
memory over a serial port, TCP or the built-in simulator; plcsim is the
PLC's side of the line, with wire timing and injected faults; qengate
serves a PLC line's memory over MQTT and Modbus TCP for the plant; and
qenpanel is an operator panel in the browser, on the driver.")

include(CPack)

# The names and paths the package check (tests/packages) expects.
string(TOLOWER "${CMAKE_BUILD_TYPE}" QEN_BUILD_TYPE)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packageFacts.cmake CONTENT [[
set(QEN_QT_MAJOR "@QEN_QT_MAJOR@")
set(QEN_DEB_RUNTIME "@QEN_DEB_RUNTIME@")
set(QEN_DEB_DEV "@QEN_DEB_DEV@")
set(QEN_DEB_TOOLS "@QEN_DEB_TOOLS@")
set(QEN_DEB_ARCH "@QEN_DEB_ARCH@")
set(QEN_PACKAGE_TOOLS @QEN_PACKAGE_TOOLS@)
set(QEN_INSTALL_LIBDIR "@QEN_INSTALL_LIBDIR@")
set(CMAKE_INSTALL_LIBDIR "@CMAKE_INSTALL_LIBDIR@")
set(QEN_INCLUDE_SUBDIR "@QEN_INCLUDE_SUBDIR@")
set(QEN_PKGCONFIG_NAME "@QEN_PKGCONFIG_NAME@")
set(QEN_CMAKE_PACKAGE "@QEN_CMAKE_PACKAGE@")
set(QEN_BUILD_TYPE "@QEN_BUILD_TYPE@")
set(PROJECT_VERSION "@PROJECT_VERSION@")
]] @ONLY)
