# What every cross toolchain file here shares, given the Debian target
# triplet in KORVATEN_CROSS_TRIPLET (aarch64-linux-gnu, i686-w64-mingw32, ...):
# the compilers by that prefix, libraries and headers found only under
# /usr/<triplet>, and, when KORVATEN_CROSS_QEMU names a qemu-user program that
# is installed, that emulator for CTest's discovery and the tests (without
# it the tests of a cross build default to off).
set(CMAKE_C_COMPILER ${KORVATEN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORVATEN_CROSS_TRIPLET}-g++)

set(KORVATEN_CROSS_SYSROOT /usr/${KORVATEN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KORVATEN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(KORVATEN_CROSS_QEMU)
  find_program(KORVATEN_QEMU ${KORVATEN_CROSS_QEMU})
  if(KORVATEN_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVATEN_QEMU} -L ${KORVATEN_CROSS_SYSROOT})
  endif()
endif()
