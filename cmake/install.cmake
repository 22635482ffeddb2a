# Installing: the library with its soname, the platform library, the
# diagnosis library (libvelmor_diagnose: why an open or a write failed), the
# public headers (the C header, the C++ layer, the diagnosis, and the platform headers for
# applications that make events or map ports), ldvtool, a pkg-config file and
# a CMake package (find_package(velmor), target velmor::velmor), the manual
# pages and the copyright statement.
#
# Every file belongs to one install component, which is one Debian package
# (cmake/package.cmake): runtime (the shared objects with their sonames),
# development (headers, development links, pkg-config, CMake package, the
# library's manual page), tool (ldvtool and its manual page) and service
# (ldvd with its systemd unit, sysusers.d entry, example configuration and
# manual pages).
include(CMakePackageConfigHelpers)

set(VELMOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmor)
set(VELMOR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The package of each component.
set(VELMOR_PACKAGE_runtime libvelmor${PROJECT_VERSION_MAJOR})
set(VELMOR_PACKAGE_development libvelmor-dev)
set(VELMOR_PACKAGE_tool ldvtool)
set(VELMOR_PACKAGE_service ldvd)
set(VELMOR_PACKAGE_CONTACT "Velmor <support@velmor.invalid>")
set(VELMOR_PACKAGE_RELEASE 1)

# Installed binaries find their libraries next to them, wherever the prefix
# is; a system package (VELMOR_INSTALL_RPATH=OFF) puts everything in the
# loader's own directories and carries no search path.
option(VELMOR_INSTALL_RPATH "Installed binaries find their libraries through a relative RPATH" ON)
if(VELMOR_INSTALL_RPATH)
  set_target_properties(velmor velmor_platform velmor_diagnose PROPERTIES INSTALL_RPATH "$ORIGIN")
else()
  set_target_properties(velmor velmor_platform velmor_diagnose PROPERTIES INSTALL_RPATH "")
  foreach(tool ldvtool ldvd)
    if(TARGET ${tool})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "")
    endif()
  endforeach()
endif()
# velmor::velmor brings velmor::diagnose, which the C++ layer's explaining
# calls use.
set_target_properties(velmor_diagnose PROPERTIES EXPORT_NAME diagnose)
target_link_libraries(velmor INTERFACE velmor_diagnose)
install(TARGETS velmor velmor_platform velmor_diagnose EXPORT velmorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmor/ldv.h ${PROJECT_SOURCE_DIR}/include/velmor/ldv.hpp
              ${PROJECT_SOURCE_DIR}/include/velmor/ldvtrace.h ${PROJECT_SOURCE_DIR}/include/velmor/ldvkinds.h
              ${PROJECT_SOURCE_DIR}/include/velmor/diagnose.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmor COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/vplat/win32.h ${PROJECT_SOURCE_DIR}/platform/include/vplat/hooks.h
              ${PROJECT_SOURCE_DIR}/platform/include/vplat/settings.h
              ${PROJECT_SOURCE_DIR}/platform/include/vplat/vtext.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vplat COMPONENT development)
if(TARGET ldvtool)
  install(TARGETS ldvtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # The Wireshark dissector of ldvtool's captures (a file of its own under
  # the GPL), in Wireshark's global Lua plugin folder.
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/velmor.lua
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tool)
  endif()
endif()

# ldvd, the daemon, in sbin, with what runs it as a service. A system
# package (prefix /usr) puts the unit, the user's entry and the
# configuration where systemd and the administrator look for them; any
# other prefix keeps them under itself.
set(VELMOR_SERVICE_PAGES "")
if(TARGET ldvd)
  install(TARGETS ldvd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
  # (Relative destinations elsewhere, so that `cmake --install --prefix`
  # moves them too: GNUInstallDirs' full etc of /usr/local is absolute.)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unitdir /lib/systemd/system)
    set(sysusersdir /usr/lib/sysusers.d)
    set(confdir /etc/velmor)
  else()
    set(unitdir ${CMAKE_INSTALL_LIBDIR}/systemd/system)
    set(sysusersdir ${CMAKE_INSTALL_LIBDIR}/sysusers.d)
    set(confdir ${CMAKE_INSTALL_SYSCONFDIR}/velmor)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/ldvd/ldvd.service DESTINATION ${unitdir} COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/ldvd/ldvd.sysusers DESTINATION ${sysusersdir} RENAME ldvd.conf
    COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/ldvd/ldvd.conf DESTINATION ${confdir}
    COMPONENT service)
  set(VELMOR_SERVICE_PAGES ldvd.8:service velmor-net.7:service)
endif()

# Manual pages, compressed as the system's man expects them.
find_program(VELMOR_GZIP gzip)
foreach(page ldvtool.1:tool velmor.7:development ${VELMOR_SERVICE_PAGES})
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 name)
  list(GET page 1 component)
  string(REGEX REPLACE ".*\\." "" section ${name})
  set(source ${PROJECT_SOURCE_DIR}/man/${name})
  if(VELMOR_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${VELMOR_GZIP} -9 -n -c ${source} > ${PROJECT_BINARY_DIR}/man/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND VELMOR_MAN_OUTPUTS ${PROJECT_BINARY_DIR}/man/${name}.gz)
    set(installed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  else()
    set(installed ${source})
  endif()
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
if(VELMOR_MAN_OUTPUTS)
  add_custom_target(velmor_man ALL DEPENDS ${VELMOR_MAN_OUTPUTS})
endif()

# The copyright statement and the package's change log, once per package,
# where Debian looks for them. The log's date is the build's (or
# SOURCE_DATE_EPOCH's, for a reproducible build).
string(TIMESTAMP VELMOR_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
if(VELMOR_GZIP)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${VELMOR_GZIP} -9 -n -c ${changelog} > ${changelog}.gz
    DEPENDS ${changelog} VERBATIM)
  add_custom_target(velmor_changelog ALL DEPENDS ${changelog}.gz)
  set(changelog ${changelog}.gz)
endif()
foreach(component runtime development tool service)
  if(component STREQUAL "service" AND NOT TARGET ldvd)
    continue()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELMOR_PACKAGE_${component}} COMPONENT ${component})
endforeach()

install(EXPORT velmorTargets NAMESPACE velmor:: FILE velmorTargets.cmake DESTINATION ${VELMOR_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velmor-config.cmake.in
  ${PROJECT_BINARY_DIR}/velmorConfig.cmake INSTALL_DESTINATION ${VELMOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velmorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velmorConfig.cmake ${PROJECT_BINARY_DIR}/velmorConfigVersion.cmake
  DESTINATION ${VELMOR_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix is found from the file's own place, so that an
# installed copy can be moved (and installed with --prefix).
file(RELATIVE_PATH VELMOR_PC_TO_PREFIX /prefix/${VELMOR_PC_DIR} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmor.pc.in ${PROJECT_BINARY_DIR}/velmor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmor.pc DESTINATION ${VELMOR_PC_DIR} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
