# Install rules, the Debian package and, for Windows, the zip. KivvleHelper
# starts the main program from its own folder, so both live in one folder: on
# Linux an application folder under the prefix (lib/kivvle), not on the PATH.

set(KIVVLE_INSTALL_APPDIR "lib/kivvle" CACHE STRING
    "Folder of KivvleHelper and Kivvle, relative to the install prefix")
set(KIVVLE_AUTOSTART_DIR "" CACHE PATH
    "Autostart folder; empty: /etc/xdg/autostart for the /usr prefix, else <prefix>/etc/xdg/autostart")

if(WIN32)
    # A zip of the program's folder, to unpack anywhere and start from there.
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsFolder.cmake)
    set(CPACK_GENERATOR ZIP)
else()
    install(TARGETS KivvleHelper RUNTIME DESTINATION "${KIVVLE_INSTALL_APPDIR}")
    # Qt comes from the system's library folders; a run path would only widen the search.
    set_property(TARGET KivvleHelper PROPERTY INSTALL_RPATH "")
    # Relocations resolved and made read-only at start, as Debian hardens its programs.
    target_link_options(KivvleHelper PRIVATE "LINKER:-z,relro" "LINKER:-z,now")
    install(FILES "${PROJECT_SOURCE_DIR}/resources/app16.png"
            DESTINATION share/icons/hicolor/16x16/apps RENAME kivvlehelper.png)
    # Written at install time: the entry must name the prefix installed to.
    install(CODE "
        set(KIVVLE_APP_DIR \"${KIVVLE_INSTALL_APPDIR}\")
        set(KIVVLE_AUTOSTART_DIR \"${KIVVLE_AUTOSTART_DIR}\")
        set(KIVVLE_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/kivvlehelper.desktop.in\")
        set(KIVVLE_DESKTOP_GENERATED \"${PROJECT_BINARY_DIR}/packaging/kivvlehelper.desktop\")
        set(KIVVLE_MENU_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/kivvlehelper-menu.desktop.in\")
        set(KIVVLE_MENU_GENERATED \"${PROJECT_BINARY_DIR}/packaging/menu/kivvlehelper.desktop\")
    ")
    install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallAutostart.cmake")

    # The manual page and the documents every Debian package carries: the
    # licence in the machine-readable copyright format and the changelog,
    # compressed the way Debian's tools do (gzip -9n: no name, no time stamp,
    # so the same source gives the same bytes).
    find_program(KIVVLE_GZIP gzip REQUIRED)
    set(gzipped)
    foreach(pair "KivvleHelper.1|KivvleHelper.1.gz" "debian/changelog|changelog.gz")
        string(REPLACE "|" ";" pair "${pair}")
        list(GET pair 0 source)
        list(GET pair 1 target)
        add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/packaging/${target}"
            COMMAND ${KIVVLE_GZIP} -9n -c "${CMAKE_CURRENT_LIST_DIR}/${source}" > "${PROJECT_BINARY_DIR}/packaging/${target}"
            DEPENDS "${CMAKE_CURRENT_LIST_DIR}/${source}"
            COMMENT "Compressing ${source}")
        list(APPEND gzipped "${PROJECT_BINARY_DIR}/packaging/${target}")
    endforeach()
    add_custom_target(kivvle_documents ALL DEPENDS ${gzipped})
    install(FILES "${PROJECT_BINARY_DIR}/packaging/KivvleHelper.1.gz" DESTINATION share/man/man1)
    install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/copyright" "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
            DESTINATION share/doc/kivvle-helper)
    set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME "kivvle-helper")
set(CPACK_PACKAGE_VENDOR "Ardentile")
set(CPACK_PACKAGE_CONTACT "Ardentile <packages@kivvle.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray companion of the Kivvle disk-space application")
set(CPACK_PACKAGE_DESCRIPTION
    "KivvleHelper sits in the system tray from login on. Its menu lists the
drives with their free space and a usage gauge, it warns once per drive
when one runs low on space, and it starts the main Kivvle program on a
drive or on its preferences.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    include(CPack)
    return()
endif()

# The autostart entry lies outside the prefix (/etc); CPack must install
# through DESTDIR to keep such paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_PACKAGE_NAME "kivvle-helper")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugins at run time, where dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# In a Wayland session the helper is a Wayland client unless the tray is
# swaybar; without Qt's Wayland plugin it falls back to XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# Files in /etc are the administrator's to change: dpkg keeps edits on upgrade.
if(KIVVLE_AUTOSTART_DIR)
    set(conffile "${KIVVLE_AUTOSTART_DIR}/kivvlehelper.desktop")
else()
    set(conffile "/etc/xdg/autostart/kivvlehelper.desktop")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles" "${conffile}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
