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
