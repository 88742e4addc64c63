// The processor this build is for, tested once: every kernel file and the
// dispatcher ask these macros, never the compiler's own.
//   KORVATEN_ARCH_X86    x86 or x86-64 (the PCLMULQDQ kernels, CPUID)
//   KORVATEN_ARCH_ARM64  little-endian AArch64 (the CRC32 and PMULL kernels)
// Each is 1 or 0.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define KORVATEN_ARCH_X86 1
#else
#define KORVATEN_ARCH_X86 0
#endif

#if defined(__aarch64__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KORVATEN_ARCH_ARM64 1
#else
#define KORVATEN_ARCH_ARM64 0
#endif
