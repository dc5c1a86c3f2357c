# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# which std::thread and Qt's own threads need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIVVLE_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KIVVLE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVVLE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVVLE_MINGW_TRIPLET}-windres)
set(CMAKE_STRIP ${KIVVLE_MINGW_TRIPLET}-strip CACHE FILEPATH "")

# Appended, so a build against Qt for Windows can add that Qt's prefix
# (-DCMAKE_FIND_ROOT_PATH=...) to the places searched for libraries and packages.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KIVVLE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
