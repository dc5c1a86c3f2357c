# The Windows program's folder: KivvleHelper.exe, the Qt DLLs it links, the
# windows platform plugin and the mingw-w64 runtime it was built with, and
# nothing else. qtbase 6.4 has no windeployqt, so the list is kept here: the
# build copies it beside the program (so the program runs from the build
# folder, under Wine too) and the install, and with it the zip, holds exactly it.

set(kivvle_qt_dlls Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network)
set(kivvle_qt_dll_files)
foreach(target IN LISTS kivvle_qt_dlls)
    list(APPEND kivvle_qt_dll_files "$<TARGET_FILE:${target}>")
endforeach()
set(kivvle_platform_plugin "$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>")

# The C++ runtime, its unwinder and the posix threads library, from the
# compiler that built the program, so their versions always match it.
set(kivvle_runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    list(APPEND kivvle_runtime_dlls "${path}")
endforeach()

add_custom_target(kivvle_windows_runtime
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kivvle_qt_dll_files} ${kivvle_runtime_dlls}
            "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/platforms"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kivvle_platform_plugin}
            "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/platforms"
    COMMENT "Putting Qt's and the runtime's DLLs beside the program"
    VERBATIM)
add_dependencies(KivvleHelper kivvle_windows_runtime)

install(TARGETS KivvleHelper RUNTIME DESTINATION .)
install(FILES ${kivvle_qt_dll_files} ${kivvle_runtime_dlls} DESTINATION .)
install(FILES ${kivvle_platform_plugin} DESTINATION platforms)

# A stripping install (cpack, cmake --install --strip) strips the program by
# itself; the DLLs are plain files to it, so strip them here. Unstripped the
# folder is about 61 MB, libstdc++ alone 24 MB of it.
set(kivvle_installed_dlls)
foreach(target IN LISTS kivvle_qt_dlls)
    list(APPEND kivvle_installed_dlls "$<TARGET_FILE_NAME:${target}>")
endforeach()
foreach(file IN LISTS kivvle_runtime_dlls)
    get_filename_component(name "${file}" NAME)
    list(APPEND kivvle_installed_dlls "${name}")
endforeach()
list(APPEND kivvle_installed_dlls "platforms/$<TARGET_FILE_NAME:Qt6::QWindowsIntegrationPlugin>")
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(dll ${kivvle_installed_dlls})
            execute_process(COMMAND \"${CMAKE_STRIP}\"
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\"
                            RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR \"cannot strip \${dll}\")
            endif()
        endforeach()
    endif()
")

include(${CMAKE_CURRENT_LIST_DIR}/WindowsLicences.cmake)

# The installer: an MSI of the same folder, built with msitools' wixl.
# kivvle_add_installer(TARGET VERSION OUTPUT [EXTRA_FILE file]) builds it
# as OUTPUT with product version VERSION; EXTRA_FILE adds one more file to
# the folder (the tests' older version carries one the current one lacks).
find_program(KIVVLE_WIXL wixl REQUIRED)
function(kivvle_add_installer target version output)
    cmake_parse_arguments(ARG "" "EXTRA_FILE" "" ${ARGN})
    get_filename_component(name "${output}" NAME_WLE)
    add_custom_command(OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${PROJECT_BINARY_DIR}
                -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/${name}/stage -DVERSION=${version}
                -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/windows/kivvle-helper.wxs.in
                -DWIXL=${KIVVLE_WIXL} -DOUTPUT=${output} -DEXTRA_FILE=${ARG_EXTRA_FILE}
                -P ${PROJECT_SOURCE_DIR}/packaging/windows/MakeInstaller.cmake
        DEPENDS KivvleHelper kivvle_windows_runtime
                ${PROJECT_SOURCE_DIR}/packaging/windows/kivvle-helper.wxs.in
                ${PROJECT_SOURCE_DIR}/packaging/windows/MakeInstaller.cmake
                ${PROJECT_SOURCE_DIR}/packaging/WindowsFolder.cmake
                ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/licenses/README.txt ${ARG_EXTRA_FILE}
        COMMENT "Building the installer ${name}.msi"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
kivvle_add_installer(kivvle_installer ${PROJECT_VERSION}
                     "${PROJECT_BINARY_DIR}/kivvle-helper-${PROJECT_VERSION}-win64.msi")
