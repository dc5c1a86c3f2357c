# Runs at install time, so the entries name the prefix actually installed to
# (cmake --install --prefix, or CPack's /usr), never the configure-time one.
# Expects KIVVLE_APP_DIR (relative to the prefix), KIVVLE_AUTOSTART_DIR (empty:
# derived from the prefix), KIVVLE_DESKTOP_TEMPLATE and KIVVLE_DESKTOP_GENERATED
# for the autostart entry, KIVVLE_MENU_TEMPLATE and KIVVLE_MENU_GENERATED for
# the entry in the desktop's application menu.

# The system configuration folder the way GNUInstallDirs derives it.
if(KIVVLE_AUTOSTART_DIR)
    set(autostart "${KIVVLE_AUTOSTART_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(autostart "/etc/xdg/autostart")
else()
    set(autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
endif()

set(KIVVLE_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/${KIVVLE_APP_DIR}/KivvleHelper")
# Exec takes a command line: a path with blanks or shell characters goes in
# double quotes, with " ` $ and \ escaped inside them; % starts a field code.
# A backslash is escaped twice, once for the quoting and once for the value.
string(REPLACE "%" "%%" exec "${KIVVLE_HELPER_PATH}")
if(exec MATCHES "[^A-Za-z0-9_./+-]")
    string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\\\"" exec "${exec}")
    string(REPLACE "`" "\\\\`" exec "${exec}")
    string(REPLACE "$" "\\\\$" exec "${exec}")
    set(exec "\"${exec}\"")
endif()
set(KIVVLE_DESKTOP_EXEC "${exec}")
# TryExec is a plain value: only the value's own escape applies.
string(REPLACE "\\" "\\\\" KIVVLE_HELPER_PATH "${KIVVLE_HELPER_PATH}")

configure_file("${KIVVLE_DESKTOP_TEMPLATE}" "${KIVVLE_DESKTOP_GENERATED}" @ONLY)
# file(INSTALL) adds DESTDIR and records the file in the install manifest.
file(INSTALL "${KIVVLE_DESKTOP_GENERATED}" DESTINATION "${autostart}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The menu entry, for starting it again after "Quit"; same command.
configure_file("${KIVVLE_MENU_TEMPLATE}" "${KIVVLE_MENU_GENERATED}" @ONLY)
file(INSTALL "${KIVVLE_MENU_GENERATED}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
