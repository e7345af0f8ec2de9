# Runs at install time (see qm_install_unit): installs QM_UNIT with ExecStart= pointing at
# QM_PROGRAM under the installation prefix.
set(qm_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qm_dir /lib/systemd/system)
endif()
file(READ "${QM_UNIT}" qm_text)
string(REGEX REPLACE "ExecStart=[^ \n]*" "ExecStart=${CMAKE_INSTALL_PREFIX}/${QM_PROGRAM}" qm_text "${qm_text}")
get_filename_component(qm_name "${QM_UNIT}" NAME)
file(WRITE "${QM_STAGING}/${qm_name}" "${qm_text}")
file(INSTALL "${QM_STAGING}/${qm_name}" DESTINATION "${qm_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
