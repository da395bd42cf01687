# Debian packages by CPack's DEB generator (scripts/package.sh builds them):
#   korvu          the daemon, its manual and systemd unit, and
#                  /etc/korvu/korvu.ini as a conffile, root-only
#   libquirel-dev  quirel's headers, static library, CMake and pkg-config files
set(KORVU_MAINTAINER "korvu maintainers <${KORVU_EMAIL}>" CACHE STRING
    "The packages' Maintainer field: name <e-mail>")

# Packages for a later Debian release than the first one carry its mark
# (+deb13), so that their files differ and a system upgraded to that release
# takes its package as an upgrade. scripts/package.sh sets it.
set(KORVU_DEB_VERSION "${PROJECT_VERSION}" CACHE STRING "The packages' version")

# Debian's documentation files for both packages.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(_korvu_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${_korvu_changelog}
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${_korvu_changelog}
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(korvu_changelog ALL DEPENDS ${_korvu_changelog})
foreach(_component korvu quirel)
  if(_component STREQUAL "korvu")
    set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvu)
  else()
    set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/libquirel-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_korvu_changelog}
          DESTINATION ${_docdir} COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${KORVU_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVU_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit goes to the absolute /lib/systemd/system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL korvu quirel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names the build machine's architecture; a cross build's packages are
# for the architecture of its multiarch triplet.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE _korvu_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_korvu_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_korvu_deb_arch})
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVU_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KORVU_WEB_ADDRESS}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_KORVU_PACKAGE_NAME korvu)
set(CPACK_DEBIAN_KORVU_PACKAGE_SECTION net)
set(CPACK_DEBIAN_KORVU_PACKAGE_SHLIBDEPS ON)
# Not seen in any library link: the trusted roots in /etc/ssl/certs.
set(CPACK_DEBIAN_KORVU_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_KORVU_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
# Debian's armhf is ARMv7, but ARMv6 boards call themselves armhf too: there
# the package refuses to install rather than leave a daemon that dies at once.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "armhf")
  list(APPEND CPACK_DEBIAN_KORVU_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/armhf/preinst)
endif()
set(CPACK_DEBIAN_KORVU_DESCRIPTION "dynamic DNS updater for DNSPod
korvu keeps address records (type A) hosted at DNSPod pointed at the
machine's public IPv4 address. Every 30 seconds it asks address-echo
services over HTTPS for the address and, when it has changed, updates the
configured records through DNSPod's HTTPS API. It never sends an update
that would change nothing.
.
The package runs korvu as a hardened systemd service under a dynamic user;
its configuration, /etc/korvu/korvu.ini, holds the API token and stays
readable by root alone.")

set(CPACK_DEBIAN_QUIREL_PACKAGE_NAME libquirel-dev)
set(CPACK_DEBIAN_QUIREL_PACKAGE_SECTION libdevel)
# Headers and a static library: what its users link comes with RE2's package.
set(CPACK_DEBIAN_QUIREL_PACKAGE_DEPENDS "libre2-dev")
set(CPACK_DEBIAN_QUIREL_DESCRIPTION "lenient INI document library for C++ (static)
quirel reads an INI file into sections of key/value texts, keeps the
order in which sections and keys first appear, answers queries on them
(optionally filtered by RE2 patterns) and renders the document back to
INI text. Texts are UTF-8 bytes compared byte for byte.
.
This package holds the headers, the static library libquirel.a, a CMake
package (find_package(quirel CONFIG), target quirel::quirel) and the
pkg-config file quirel.pc.")

include(CPack)
