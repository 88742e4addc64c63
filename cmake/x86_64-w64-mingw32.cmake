# Cross-builds korvaten.exe for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64).
#   cmake -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KORVATEN_CROSS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER ${KORVATEN_CROSS_TRIPLET}-windres)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
