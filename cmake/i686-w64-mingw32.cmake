# Cross-builds korvaten.exe for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686).
#   cmake -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KORVATEN_CROSS_TRIPLET i686-w64-mingw32)
set(CMAKE_RC_COMPILER ${KORVATEN_CROSS_TRIPLET}-windres)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
