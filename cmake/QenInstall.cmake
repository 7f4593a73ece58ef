# What `cmake --install` and the Debian packages put where. Three
# components: runtime (the shared library), development (headers, the
# unversioned link, pkg-config and CMake package files, the integrator's
# guide) and tools (qenhost, plcsim, qengate and qenpanel, their manual
# pages and completion); each package also gets its copyright file and
# changelog.
# SPDX-License-Identifier: MIT
include(CMakePackageConfigHelpers)

set(QEN_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QEN_CMAKE_PACKAGE})
set(QEN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${QEN_DEB_DEV})

install(TARGETS Morlisk_Qen Morlisk_Qen_headers EXPORT MorliskQenTargets
  LIBRARY DESTINATION ${QEN_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
get_target_property(QEN_PUBLIC_HEADER_FILES Morlisk_Qen QEN_PUBLIC_HEADER_FILES)
install(FILES ${QEN_PUBLIC_HEADER_FILES}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${QEN_INCLUDE_SUBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integration.md DESTINATION ${QEN_DOC_DIR}
  COMPONENT development)

# CMake package: find_package(Morlisk_Qen) gives Morlisk_Qen::Morlisk_Qen
# (the library) and Morlisk_Qen::Headers (the headers, for dlopen hosts).
install(EXPORT MorliskQenTargets NAMESPACE ${QEN_CMAKE_PACKAGE}::
  FILE ${QEN_CMAKE_PACKAGE}Targets.cmake DESTINATION ${QEN_CMAKE_INSTALL_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Morlisk_QenConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${QEN_CMAKE_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${QEN_CMAKE_INSTALL_DIR})
# A new major version is a new binary contract.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${QEN_CMAKE_PACKAGE}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${QEN_CMAKE_PACKAGE}Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${QEN_CMAKE_PACKAGE}ConfigVersion.cmake
  DESTINATION ${QEN_CMAKE_INSTALL_DIR} COMPONENT development)

# Debian wants the licence and a changelog in every package's own doc
# folder (the changelog compressed without a time stamp, so that packages of
# two architectures hold the same bytes, as Multi-Arch: same requires).
find_program(GZIP gzip REQUIRED)
set(QEN_DEB_SOURCE morlisk-qen)
if(NOT QEN_QT_MAJOR STREQUAL "5")
  set(QEN_DEB_SOURCE morlisk-qen-qt${QEN_QT_MAJOR})
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in
  ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${GZIP} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz)
set(QEN_DEB_COMPONENTS runtime development)
set(QEN_DEB_PACKAGE_runtime ${QEN_DEB_RUNTIME})
set(QEN_DEB_PACKAGE_development ${QEN_DEB_DEV})
if(QEN_PACKAGE_TOOLS)
  list(APPEND QEN_DEB_COMPONENTS tools)
  set(QEN_DEB_PACKAGE_tools ${QEN_DEB_TOOLS})
endif()
foreach(component ${QEN_DEB_COMPONENTS})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QEN_DEB_PACKAGE_${component}} COMPONENT ${component})
endforeach()
# The -fPIC in the .pc file is needed: Qt's headers refuse to compile
# without it (Qt is built with reduced relocations), and the records the
# host shares with the driver hold Qt classes. lintian cannot know that.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/${QEN_DEB_DEV}.lintian-overrides
  "# Qt's headers need position-independent code in every user.\n"
  "${QEN_DEB_DEV}: pkg-config-bad-directive -fPIC [usr/lib/*/pkgconfig/${QEN_PKGCONFIG_NAME}.pc]\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/${QEN_DEB_DEV}.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${QEN_DEB_DEV}
  COMPONENT development)

# pkg-config file, written at install time so that it names the prefix the
# files really go to (cmake --install --prefix, or /usr in a package).
set(QEN_PC_PREFIX "@QEN_PC_PREFIX@")
set(QEN_PC_EXTRA_LIBS "")
if(NOT QEN_LIB_SUBDIR STREQUAL "")
  # The library is off the loader's path; a program linked with it finds it
  # through its run path.
  set(QEN_PC_EXTRA_LIBS "-Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/morlisk-qen.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/${QEN_PKGCONFIG_NAME}.pc.in @ONLY)
install(CODE "
  set(QEN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/${QEN_PKGCONFIG_NAME}.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/${QEN_PKGCONFIG_NAME}.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${QEN_PKGCONFIG_NAME}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(QEN_PACKAGE_TOOLS)
  install(TARGETS qenhost plcsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # bash-completion loads a command's file by the command's name. The
  # gateway and the panel read their options from --help alike: one file
  # under both names.
  foreach(tool qenhost plcsim)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/${tool}.bash RENAME ${tool}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
  endforeach()
  foreach(tool qengate qenpanel)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/fromHelp.bash RENAME ${tool}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
  endforeach()

  # Manual pages made from each program's --help, so they cannot drift from
  # it. Needs help2man; ./run package turns them on.
  option(QEN_MAN_PAGES "Make and install the tools' manual pages (help2man)" OFF)
  if(QEN_MAN_PAGES)
    find_program(HELP2MAN help2man REQUIRED)
    set(QEN_MAN_qenhost "poll PLC memory through the driver, as a panel runtime does")
    set(QEN_MAN_plcsim "simulate the PLC's side of the programming-port line")
    set(QEN_MAN_qengate "serve a PLC line's memory over MQTT and Modbus TCP")
    set(QEN_MAN_qenpanel "an operator panel in the browser, on the driver")
    set(man_tools qenhost plcsim)
    foreach(tool qengate qenpanel)
      if(TARGET ${tool})
        list(APPEND man_tools ${tool})
      endif()
    endforeach()
    set(pages "")
    foreach(tool ${man_tools})
      set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1)
      # help2man runs a launcher of the tool's name: it puts a cross build's
      # emulator in front of the program (not in front of help2man), and
      # passes the help through the tool's filter (cmake/man/TOOL.sed),
      # where --help needs one for help2man to read it right. (file(GENERATE)
      # with FILE_PERMISSIONS crashes CMake 3.25; the programs are in the
      # runtime output folder.)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      set(program ${CMAKE_CURRENT_BINARY_DIR}/man/launch/${tool})
      set(filter ${PROJECT_SOURCE_DIR}/cmake/man/${tool}.sed)
      set(launch "${emulator} '${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${tool}' \"$@\"")
      if(EXISTS ${filter})
        set(launch "${launch} | sed -f '${filter}'")
      else()
        set(launch "exec ${launch}")
        set(filter "")
      endif()
      file(WRITE ${program} "#!/bin/sh\n${launch}\n")
      file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
        COMMAND ${HELP2MAN} --no-info --section=1
                --version-string=${PROJECT_VERSION} "--name=${QEN_MAN_${tool}}"
                --output=${page} ${program}
        COMMAND ${GZIP} -9nf ${page}
        DEPENDS ${tool} ${filter} VERBATIM)
      list(APPEND pages ${page}.gz)
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

include(cmake/QenPackaging.cmake)
