# Cross-building for IBM Z (s390x), the big-endian target, with Debian's
# g++-s390x-linux-gnu; the programs run under qemu-s390x (Debian's
# qemu-user), which cross.cmake lets CMake and CTest call for test discovery
# and the tests. Only the portable CRC-32 kernel exists there, so this build
# checks that the byte table and everything that reads bytes into numbers
# give the same results on a big-endian machine.
# `cmake --workflow --preset s390x` configures, builds and runs the unit
# tests. Without qemu-s390x the tests default to off.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KORVATEN_CROSS_TRIPLET s390x-linux-gnu)
set(KORVATEN_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
