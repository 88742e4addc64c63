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
set(KORVATEN_CROSS_TRIPLET i686-linux-gnu)
set(KORVATEN_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
