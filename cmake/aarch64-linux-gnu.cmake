# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu;
# the programs run under qemu-aarch64 (Debian's qemu-user), which the
# emulator setting below lets CMake and CTest call for test discovery and
# the tests. `cmake --workflow --preset aarch64` configures, builds and runs
# the unit tests. Without qemu-aarch64 the tests default to off.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(KORVATEN_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${KORVATEN_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu's default CPU for user mode ("max") has the CRC32 and PMULL instructions.
find_program(KORVATEN_QEMU_AARCH64 qemu-aarch64)
if(KORVATEN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVATEN_QEMU_AARCH64} -L ${KORVATEN_AARCH64_SYSROOT})
endif()
