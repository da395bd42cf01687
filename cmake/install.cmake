# What `cmake --install` puts where (GNUInstallDirs; prefix /usr for the
# Debian package): the daemon, its manual, example configuration and systemd
# unit (component "korvu"), and quirel as a library other projects can build
# against (component "quirel": headers, libquirel.a, a CMake package and a
# pkg-config file).
# GNUInstallDirs puts libraries in Debian's multiarch directory
# (lib/<triplet>) for the prefix /usr, but not when cross-compiling; a
# multiarch toolchain names the triplet, so the cross build gets it too.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$"
   AND EXISTS /etc/debian_version AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The unit directory of the system's systemd; Debian 12 says /lib/systemd/system.
if(NOT DEFINED KORVU_SYSTEMD_UNIT_DIR)
  pkg_get_variable(_korvu_unit_dir systemd systemdsystemunitdir)
  if(NOT _korvu_unit_dir)
    set(_korvu_unit_dir /lib/systemd/system)
  endif()
endif()
set(KORVU_SYSTEMD_UNIT_DIR "${_korvu_unit_dir}" CACHE PATH "Where the systemd unit is installed")

# The daemon.
install(TARGETS korvu RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT korvu)
# `cmake --install --strip` (and the packages) strip as Debian does: also the
# compiler's notes, and the debugging sections of the static library.
function(korvu_strip_more path component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                              --remove-section=.note --enable-deterministic-archives
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()
korvu_strip_more(${CMAKE_INSTALL_SBINDIR}/korvu korvu)
install(FILES ${PROJECT_SOURCE_DIR}/korvu.ini.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT korvu)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvu.service
        DESTINATION ${KORVU_SYSTEMD_UNIT_DIR} COMPONENT korvu)

# /etc/korvu/korvu.ini: a template without a token. `cmake --install` never
# replaces one that is there already; in the package it is a conffile, which
# an upgrade never overwrites either.
# The directory follows the prefix given at install time: /etc for /usr, as
# GNUInstallDirs has it, <prefix>/etc otherwise.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(_korvu_sysconfdir "${CMAKE_INSTALL_SYSCONFDIR}")
else()
  set(_korvu_sysconfdir "")
endif()
install(CODE "
  set(_korvu_etc \"${_korvu_sysconfdir}\")
  if(NOT _korvu_etc AND CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    set(_korvu_etc /etc)
  elseif(NOT _korvu_etc)
    set(_korvu_etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  string(APPEND _korvu_etc /korvu)
  # file(INSTALL) puts DESTDIR in front of the destination by itself.
  if(NOT EXISTS \"\$ENV{DESTDIR}\${_korvu_etc}/korvu.ini\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/korvu.ini\" DESTINATION \"\${_korvu_etc}\"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()" COMPONENT korvu)

# The manual, compressed as Debian ships manuals: best compression and no
# name or time stamp in the header, so that builds are reproducible.
set(_korvu_man ${PROJECT_BINARY_DIR}/man/korvu.8.gz)
add_custom_command(
  OUTPUT ${_korvu_man}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/korvu.8 > ${_korvu_man}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/korvu.8
  VERBATIM)
add_custom_target(korvu_man ALL DEPENDS ${_korvu_man})
install(FILES ${_korvu_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT korvu)

# quirel. Its users include <quirel/quirel.h>; the build tree's include
# directory is the source tree itself.
set_property(TARGET quirel PROPERTY INTERFACE_INCLUDE_DIRECTORIES
             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS quirel EXPORT quirelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT quirel)
korvu_strip_more(${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quirel> quirel)
install(FILES ${PROJECT_SOURCE_DIR}/quirel/quirel.h ${PROJECT_SOURCE_DIR}/quirel/unicode.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quirel COMPONENT quirel)
# Of quirel's internals only what quirel.h includes: it holds a document's
# fields by value. The other headers in detail/ are the library's own.
install(FILES ${PROJECT_SOURCE_DIR}/quirel/detail/block.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quirel/detail COMPONENT quirel)

set(_quirel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quirel)
install(EXPORT quirelTargets NAMESPACE quirel:: DESTINATION ${_quirel_cmake_dir}
        COMPONENT quirel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/quirel/quirel-config.cmake.in
                              ${PROJECT_BINARY_DIR}/quirel/quirel-config.cmake
                              INSTALL_DESTINATION ${_quirel_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quirel/quirel-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quirel/quirel-config.cmake
              ${PROJECT_BINARY_DIR}/quirel/quirel-config-version.cmake
        DESTINATION ${_quirel_cmake_dir} COMPONENT quirel)
file(RELATIVE_PATH QUIREL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/quirel/quirel.pc.in ${PROJECT_BINARY_DIR}/quirel/quirel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quirel/quirel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT quirel)
