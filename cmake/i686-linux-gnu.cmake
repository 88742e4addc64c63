# Cross-building for 32-bit x86 Linux with Debian's g++-i686-linux-gnu: the
# check that the x86 kernels, wide ones included, build and pass in 32-bit
# mode. `cmake --workflow --preset i686` configures, builds and runs the unit
# tests.
#
# Not every x86-64 kernel runs 32-bit programs (CONFIG_IA32_EMULATION may be
# off), so the tests, and CTest's discovery of them, run under qemu-i386
# (Debian's qemu-user) whenever it is installed; .ci/stages/41-i686.sh runs
# them natively as well where this kernel allows. Without qemu-i386 there is
# no emulator, and the tests default to off.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(KORVATEN_I686_SYSROOT /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${KORVATEN_I686_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KORVATEN_QEMU_I386 qemu-i386)
if(KORVATEN_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVATEN_QEMU_I386} -L ${KORVATEN_I686_SYSROOT})
endif()
