# The licences of everything in the folder, in the zip and the installer
# alike: ours, Qt's (LGPL-3.0 and the GPL-3.0 it builds on) with a note on
# the exact Qt source and how to rebuild it, the notices of the libraries Qt
# compiles into its DLLs, and those of the mingw-w64 runtime.
# Qt6_DIR is <prefix>/lib/cmake/Qt6.
get_filename_component(kivvle_qt_prefix "${Qt6_DIR}/../../.." ABSOLUTE)
# qt-windows.sh writes down where the source it built from lies.
set(kivvle_qt_source "")
if(EXISTS "${kivvle_qt_prefix}/.qt-source")
    file(STRINGS "${kivvle_qt_prefix}/.qt-source" kivvle_qt_source LIMIT_COUNT 1)
endif()
set(KIVVLE_QT_SOURCE_DIR "${kivvle_qt_source}" CACHE PATH
    "Qt's source as scripts/qt-windows.sh unpacked and patched it (for the licence texts)")
if(NOT EXISTS "${KIVVLE_QT_SOURCE_DIR}/LICENSES/LGPL-3.0-only.txt"
   OR NOT EXISTS "${KIVVLE_QT_SOURCE_DIR}/debian/patches/series")
    message(FATAL_ERROR "Qt's source is not in ${KIVVLE_QT_SOURCE_DIR}; the packages need its licence "
                        "texts and patch list (set KIVVLE_QT_SOURCE_DIR)")
endif()
if(NOT EXISTS "${kivvle_qt_prefix}/.debian-version")
    message(FATAL_ERROR "${kivvle_qt_prefix}/.debian-version is missing: which Qt source built it is unknown")
endif()
file(STRINGS "${kivvle_qt_prefix}/.debian-version" KIVVLE_QT_DEBIAN_VERSION LIMIT_COUNT 1)
file(STRINGS "${KIVVLE_QT_SOURCE_DIR}/debian/patches/series" series REGEX "^[^#]")
set(KIVVLE_QT_PATCHES "")
foreach(patch IN LISTS series)
    string(STRIP "${patch}" patch)
    if(patch)
        string(APPEND KIVVLE_QT_PATCHES "  ${patch}\n")
    endif()
endforeach()
set(KIVVLE_QT_VERSION "${Qt6_VERSION}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/windows/licenses-README.txt.in"
               "${PROJECT_BINARY_DIR}/licenses/README.txt" @ONLY NEWLINE_STYLE CRLF)

# Named .txt, so that Windows opens them; the texts are copied as they are.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . RENAME LICENSE.txt)
install(FILES "${KIVVLE_QT_SOURCE_DIR}/LICENSES/LGPL-3.0-only.txt" DESTINATION licenses RENAME LGPL-3.0.txt)
install(FILES "${KIVVLE_QT_SOURCE_DIR}/LICENSES/GPL-3.0-only.txt" DESTINATION licenses RENAME GPL-3.0.txt)
install(FILES "${PROJECT_BINARY_DIR}/licenses/README.txt" DESTINATION licenses)
# Built into Qt6Core, Qt6Gui and Qt6Network as configured by qt-windows.sh
# (bundled zlib, PCRE2, libpng, HarfBuzz, ...; no FreeType, libjpeg or md4c).
set(kivvle_qt_bundled
    zlib/LICENSE pcre2/LICENCE libpng/LICENSE harfbuzz-ng/COPYING double-conversion/LICENSE easing/LICENSE
    tinycbor/LICENSE rfc6234/LICENSE blake2/COPYING sha3/BRG_ENDIAN_LICENSE sha3/CC0_LICENSE icc/LICENSE.txt)
foreach(notice IN LISTS kivvle_qt_bundled)
    string(REGEX REPLACE "/.*" "" library "${notice}")
    get_filename_component(name "${notice}" NAME_WE)
    install(FILES "${KIVVLE_QT_SOURCE_DIR}/src/3rdparty/${notice}"
            DESTINATION licenses/Qt-third-party RENAME "${library}-${name}.txt")
endforeach()
# The Debian copyright files of the packages the runtime DLLs come from: the
# GCC runtime (libstdc++, libgcc) with the GCC Runtime Library Exception, and
# mingw-w64 with winpthreads' licence.
foreach(pair "gcc-mingw-w64-x86-64-posix-runtime|gcc-runtime.txt" "mingw-w64-x86-64-dev|mingw-w64-runtime.txt")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 package)
    list(GET pair 1 name)
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
        message(FATAL_ERROR "${copyright} is missing (Debian package ${package})")
    endif()
    install(FILES "${copyright}" DESTINATION licenses RENAME "${name}")
endforeach()
