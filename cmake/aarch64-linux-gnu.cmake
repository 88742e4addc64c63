# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu;
# the programs run under qemu-aarch64 (Debian's qemu-user), which cross.cmake
# lets CMake and CTest call for test discovery and the tests.
# `cmake --workflow --preset aarch64` configures, builds and runs the unit
# tests. Without qemu-aarch64 the tests default to off.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVATEN_CROSS_TRIPLET aarch64-linux-gnu)
# qemu's default CPU for user mode ("max") has the CRC32 and PMULL instructions.
set(KORVATEN_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
