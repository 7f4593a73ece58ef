# The names of the binary contract for the Qt major in use. A Qt 6 library
# holds Qt 6 records, so it gets names of its own everywhere a host or a
# package manager could pick it up: both builds install side by side, and a
# Qt 6 library can never be taken for the Qt 5 one. The file name a runtime
# loads stays libMorlisk_Qen.so.1 in both.
# SPDX-License-Identifier: MIT

set(QEN_QT_MAJOR 5 CACHE STRING "Qt major version to build against: 5 or 6")
set_property(CACHE QEN_QT_MAJOR PROPERTY STRINGS 5 6)

# The shared object's version: it changes only with the binary contract,
# never with the project version.
set(QEN_SOVERSION 1)

if(QEN_QT_MAJOR STREQUAL "5")
  set(QEN_PKGCONFIG_NAME morlisk-qen)
  set(QEN_CMAKE_PACKAGE Morlisk_Qen)
  set(QEN_INCLUDE_SUBDIR morlisk-qen)
  set(QEN_LIB_SUBDIR "")
  set(QEN_DEB_RUNTIME libmorlisk-qen${QEN_SOVERSION})
  set(QEN_DEB_DEV libmorlisk-qen-dev)
  set(QEN_DEB_TOOLS morlisk-qen-tools)
  set(QEN_PACKAGE_TOOLS ON)
  set(QEN_VERSION_NODE MORLISK_QEN_${QEN_SOVERSION})
elseif(QEN_QT_MAJOR STREQUAL "6")
  set(QEN_PKGCONFIG_NAME morlisk-qen-qt6)
  set(QEN_CMAKE_PACKAGE Morlisk_Qen6)
  set(QEN_INCLUDE_SUBDIR morlisk-qen-qt6)
  set(QEN_LIB_SUBDIR morlisk-qen-qt6)
  set(QEN_DEB_RUNTIME libmorlisk-qen-qt6-${QEN_SOVERSION})
  set(QEN_DEB_DEV libmorlisk-qen-qt6-dev)
  set(QEN_DEB_TOOLS "")
  # The tools are Qt 5 programs for the field; the Qt 6 build ships the
  # library for Qt 6 runtimes only.
  set(QEN_PACKAGE_TOOLS OFF)
  # A node of its own: a host linked with the Qt 6 build needs names of this
  # node, which the Qt 5 library lacks, so the loader refuses the wrong
  # library by name ("version ... not found") instead of letting the first
  # call that passes a Qt 6 object crash; a dlopen host that resolves its
  # entry points with dlvsym under this node is refused the same way.
  set(QEN_VERSION_NODE MORLISK_QEN_QT6_${QEN_SOVERSION})
else()
  message(FATAL_ERROR "QEN_QT_MAJOR must be 5 or 6, not '${QEN_QT_MAJOR}'")
endif()

if(QEN_LIB_SUBDIR STREQUAL "")
  set(QEN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(QEN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${QEN_LIB_SUBDIR})
endif()

# The contract headers as a host sees them, inside the build tree.
set(QEN_PUBLIC_HEADER_DIR ${CMAKE_BINARY_DIR}/include/${QEN_INCLUDE_SUBDIR})
