# Runs at install time: installs the desktop entry QM_ENTRY with Exec= naming its program by the
# full path under the installation prefix (KWin finds the entry of a program by that path).
file(READ "${QM_ENTRY}" qm_text)
string(REGEX REPLACE "\nExec=([^/ \n][^ \n]*)" "\nExec=${CMAKE_INSTALL_PREFIX}/bin/\\1" qm_text "${qm_text}")
get_filename_component(qm_name "${QM_ENTRY}" NAME)
file(WRITE "${QM_STAGING}/${qm_name}" "${qm_text}")
file(INSTALL "${QM_STAGING}/${qm_name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
