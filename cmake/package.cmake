# Debian packages by CPack's DEB generator (scripts/package.sh builds them):
#   korvu          the daemon, its manual and systemd unit, and
#                  /etc/korvu/korvu.ini as a conffile, root-only
#   libquirel-dev  quirel's headers, static library, CMake and pkg-config files
set(KORVU_MAINTAINER "korvu maintainers <${KORVU_EMAIL}>" CACHE STRING
    "The packages' Maintainer field and the signer of their changelog: name <e-mail>")

# The Debian release the packages are for, by its code name, gives their
# version: <upstream>-1~debNNu1, so that a later release's packages sort above
# an earlier one's (a system upgraded from Debian 12 to 13 takes Debian 13's
# as an upgrade) and a package of Debian's own, <upstream>-1, above both. The
# release also names the distribution of their changelog. Empty: packages for
# no release in particular, <upstream>-1 for unstable. scripts/package.sh
# sets the release of the root it builds in; KORVU_DEB_VERSION, when set, is
# the whole version instead (scripts/package.sh --version).
set(KORVU_DEB_RELEASE "" CACHE STRING "The packages' Debian release: bookworm, trixie, or empty for unstable")
set(KORVU_DEB_VERSION "" CACHE STRING "The packages' whole version; empty: that of their release")
if(KORVU_DEB_RELEASE STREQUAL "bookworm")
  set(_korvu_deb_major 12)
elseif(KORVU_DEB_RELEASE STREQUAL "trixie")
  set(_korvu_deb_major 13)
elseif(KORVU_DEB_RELEASE STREQUAL "")
  set(_korvu_deb_major "")
else()
  message(FATAL_ERROR "KORVU_DEB_RELEASE: '${KORVU_DEB_RELEASE}' is none of bookworm, trixie or empty")
endif()
if(_korvu_deb_major)
  set(KORVU_DEB_PACKAGE_VERSION "${PROJECT_VERSION}-1~deb${_korvu_deb_major}u1")
  set(KORVU_DEB_DISTRIBUTION ${KORVU_DEB_RELEASE})
else()
  set(KORVU_DEB_PACKAGE_VERSION "${PROJECT_VERSION}-1")
  set(KORVU_DEB_DISTRIBUTION unstable)
endif()
if(NOT KORVU_DEB_VERSION STREQUAL "")
  if(NOT KORVU_DEB_VERSION MATCHES "^([0-9]+:)?[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?$")
    message(FATAL_ERROR "KORVU_DEB_VERSION: '${KORVU_DEB_VERSION}' is no Debian version")
  endif()
  set(KORVU_DEB_PACKAGE_VERSION "${KORVU_DEB_VERSION}")
endif()
# The first packages, 0.1.0, had no Debian revision, and Debian 13's the mark
# +deb13: the changelog keeps the version that each release's had.
if(_korvu_deb_major GREATER 12)
  set(KORVU_DEB_FIRST_VERSION "0.1.0+deb${_korvu_deb_major}")
else()
  set(KORVU_DEB_FIRST_VERSION "0.1.0")
endif()

# Debian's documentation files for both packages: the copyright, and the
# changelog, which is changelog.Debian.gz for a version with a Debian revision
# and changelog.gz for one without (as Debian names them).
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
if(KORVU_DEB_PACKAGE_VERSION MATCHES "-")
  set(_korvu_changelog_name changelog.Debian.gz)
else()
  set(_korvu_changelog_name changelog.gz)
endif()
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
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${_docdir} COMPONENT ${_component})
  install(FILES ${_korvu_changelog} DESTINATION ${_docdir} RENAME ${_korvu_changelog_name}
          COMPONENT ${_component})
endforeach()
# What lintian reports of korvu on purpose: its configuration is root's alone.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvu.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME korvu COMPONENT korvu)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${KORVU_DEB_PACKAGE_VERSION})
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
set(CPACK_DEBIAN_KORVU_DESCRIPTION "dynamic DNS updater for DNSPod (A and AAAA records)
korvu keeps address records hosted at DNSPod pointed at the machine's
public addresses: A records at its public IPv4 address and AAAA records at
its global IPv6 address. At start and every 30 seconds it learns the
addresses from address-echo services over HTTPS or, for IPv6, from a
network interface, and when one has changed it updates the configured
records through DNSPod's HTTPS API, with an API token or with an API 3.0
key (Tencent Cloud) that can be limited to one domain. Once an hour it
also sets back a record that was changed behind its back. It never sends
an update that would change nothing.
.
The package runs korvu as a hardened systemd service under a dynamic user;
its configuration, /etc/korvu/korvu.ini, holds the token or the key and
stays readable by root alone.")

set(CPACK_DEBIAN_QUIREL_PACKAGE_NAME libquirel-dev)
set(CPACK_DEBIAN_QUIREL_PACKAGE_SECTION libdevel)
# Headers and a static library: what its users link comes with RE2's
# package, and its CMake package finds RE2 through pkg-config.
set(CPACK_DEBIAN_QUIREL_PACKAGE_DEPENDS "libre2-dev, pkgconf")
# Co-installable with its other architectures' packages (cross builds): what
# they share, the headers and the documentation, is the same in each.
# The DEB generator of CMake 3.25 (Debian 12) writes no Multi-Arch field; a
# script adds it, once the packages are built, to those named here that lack
# it.
set(CPACK_DEBIAN_QUIREL_PACKAGE_MULTIARCH same)
set(CPACK_KORVU_MULTI_ARCH_SAME libquirel-dev)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_multiarch.cmake)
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
