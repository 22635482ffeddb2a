# Installing: the library with its soname, the platform library, the public
# headers (the C header, the C++ layer, and the platform headers for
# applications that make events or map ports), ldvtool, a pkg-config file and
# a CMake package (find_package(velmor), target velmor::velmor).
include(CMakePackageConfigHelpers)

set(VELMOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmor)
set(VELMOR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed binaries find their libraries next to them, wherever the prefix is.
set_target_properties(velmor velmor_platform PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS velmor velmor_platform EXPORT velmorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmor/ldv.h ${PROJECT_SOURCE_DIR}/include/velmor/ldv.hpp
              ${PROJECT_SOURCE_DIR}/include/velmor/ldvtrace.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmor)
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/vplat/win32.h ${PROJECT_SOURCE_DIR}/platform/include/vplat/hooks.h
              ${PROJECT_SOURCE_DIR}/platform/include/vplat/settings.h
              ${PROJECT_SOURCE_DIR}/platform/include/vplat/vtext.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vplat)
if(TARGET ldvtool)
  install(TARGETS ldvtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT velmorTargets NAMESPACE velmor:: FILE velmorTargets.cmake DESTINATION ${VELMOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velmor-config.cmake.in
  ${PROJECT_BINARY_DIR}/velmorConfig.cmake INSTALL_DESTINATION ${VELMOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velmorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velmorConfig.cmake ${PROJECT_BINARY_DIR}/velmorConfigVersion.cmake
  DESTINATION ${VELMOR_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so that an
# installed copy can be moved (and installed with --prefix).
file(RELATIVE_PATH VELMOR_PC_TO_PREFIX /prefix/${VELMOR_PC_DIR} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmor.pc.in ${PROJECT_BINARY_DIR}/velmor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmor.pc DESTINATION ${VELMOR_PC_DIR})
