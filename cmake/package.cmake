# Debian packages, made by CPack from the install components (cpack -G DEB in
# a build tree configured for the system's prefix, as the workflow preset
# "deb" does):
#   libvelmor7     libvelmor.so.7, libvelmor_platform.so.7 and
#                  libvelmor_diagnose.so.7 (runtime)
#   libvelmor-dev  headers, development links, pkg-config file, CMake
#                  package, velmor(7) (development)
#   ldvtool        the command-line tool and ldvtool(1) (tool)
#   ldvd           the daemon that shares interfaces, its systemd unit and
#                  user, /etc/velmor/ldvd.conf (a conffile), ldvd(8) and
#                  velmor-net(7) (service; Linux only)
# Dependencies on system libraries come from dpkg-shlibdeps; the packages
# depend on each other at exactly this version, and libvelmor7 carries an
# shlibs file for programs built against it.
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR Velmor)
set(CPACK_PACKAGE_CONTACT ${VELMOR_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has its own synopsis, the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime development tool)
if(TARGET ldvd)
  list(APPEND CPACK_COMPONENTS_ALL service)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMOR_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ldvtool's own libraries are found in the runtime package's staging tree.
set(CPACK_PACKAGE_FILE_NAME velmor-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${CMAKE_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}/runtime${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(velmor_exact "(= ${PROJECT_VERSION}-${VELMOR_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VELMOR_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Only the runtime package holds shared objects.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by a trigger; the maintainer scripts given
# here stand in for the ones that would call ldconfig themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/runtime/triggers
  ${PROJECT_SOURCE_DIR}/packaging/runtime/postinst ${PROJECT_SOURCE_DIR}/packaging/runtime/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "LDV driver library for LON network interfaces
Velmor gives application programs the LDV interface to LON network
interfaces: native stream drivers, the driver library LDV_VNI, and
adapters on serial ports with the SLTA/2 and LPS link protocols.

This package holds the shared libraries libvelmor, libvelmor_platform and
libvelmor_diagnose (which says why an open or a write failed).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${VELMOR_PACKAGE_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${VELMOR_PACKAGE_runtime} ${velmor_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "LDV driver library for LON network interfaces - development files
Velmor gives application programs the LDV interface to LON network
interfaces.

This package holds the C header velmor/ldv.h, the C++20 layer
velmor/ldv.hpp, the platform headers, the development links, a
pkg-config file, a CMake package (find_package(velmor)) and the
manual page velmor(7).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${VELMOR_PACKAGE_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${VELMOR_PACKAGE_runtime} ${velmor_exact}")
# The Wireshark dissector it installs is for either of these.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for LON network interfaces
ldvtool opens LON network interfaces through the Velmor LDV library:
it shows an interface's description and Neuron ID, sends and monitors
messages, has an interactive console, runs simulated serial adapters on
pseudo-terminals, and prints the library's trace logs, with the serial
exchanges as a ladder or as a capture for Wireshark, whose dissector it
installs.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${VELMOR_PACKAGE_service})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${VELMOR_PACKAGE_runtime} ${velmor_exact}")
# Its postinst creates the user and the group with systemd-sysusers.
set(CPACK_DEBIAN_SERVICE_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "${VELMOR_PACKAGE_tool}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/ldvd/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/ldvd/postinst ${PROJECT_SOURCE_DIR}/packaging/ldvd/prerm
  ${PROJECT_SOURCE_DIR}/packaging/ldvd/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "daemon that shares LON network interfaces with many programs
ldvd opens each LON network interface it is given once, through the
Velmor LDV library, and shares it with every program that opens it as
NET/NAME: every client sees every message from the interface, and the
clients' messages reach it whole and in order. A serial port it holds is
held against every other process.

This package holds the daemon, its systemd service (which runs it as its
own user, in a sandbox), the group velmor whose members may use the shared
interfaces, an example configuration and the manual pages ldvd(8) and
velmor-net(7).")

include(CPack)
