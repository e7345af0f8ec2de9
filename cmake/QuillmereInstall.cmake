# Install helpers the areas share.

# qm_install_unit(<unit file> <program under the prefix>): installs a systemd unit whose
# ExecStart= runs the program where this installation puts it. The path is taken when installing,
# not when configuring: a package installs under /usr, a build by hand under /usr/local. Units of
# a /usr installation go to /lib/systemd/system (Debian's folder for packaged units), others to
# <prefix>/lib/systemd/system.
function(qm_install_unit unit program)
  if(NOT IS_ABSOLUTE ${unit})
    set(unit ${CMAKE_CURRENT_SOURCE_DIR}/${unit})
  endif()
  install(CODE "set(QM_UNIT \"${unit}\")\nset(QM_PROGRAM \"${program}\")\nset(QM_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/unit-staging\")")
  install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_unit.cmake)
endfunction()

# qm_install_man(<page file>): installs a manual page, compressed as Debian keeps them, in the
# section its name ends with (quillmered.8 -> share/man/man8/quillmered.8.gz).
function(qm_install_man page)
  if(NOT IS_ABSOLUTE ${page})
    set(page ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${page} OUTPUT_FILE ${compressed})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  install(FILES ${compressed} DESTINATION share/man/man${section})
endfunction()
