# CPack runs this once the Debian packages are built (CPACK_POST_BUILD_SCRIPTS):
# each package named in CPACK_KORVU_MULTI_ARCH_SAME gets the control field
# "Multi-Arch: same" unless it has it: CMake 3.25's DEB generator cannot
# write the field, later ones write it from CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH.
# The package is unpacked and built again with dpkg-deb, owners root and its
# files, modes and times unchanged.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_file "${_deb}" NAME)
  string(REGEX REPLACE "_.*" "" _name "${_file}")
  if(NOT _name IN_LIST CPACK_KORVU_MULTI_ARCH_SAME)
    continue()
  endif()
  set(_tree "${CPACK_TOPLEVEL_DIRECTORY}/multi-arch/${_name}")
  file(REMOVE_RECURSE "${_tree}")
  file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/multi-arch")
  execute_process(COMMAND dpkg-deb -R "${_deb}" "${_tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${_tree}/DEBIAN/control" _control)
  if(NOT _control MATCHES "(^|\n)Multi-Arch:")
    # One paragraph: the field goes after the last one, before any empty line.
    string(REGEX REPLACE "\n+$" "" _control "${_control}")
    file(WRITE "${_tree}/DEBIAN/control" "${_control}\nMulti-Arch: same\n")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${_tree}" "${_deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${_tree}")
endforeach()
