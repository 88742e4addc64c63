// CRC-32 by the ARMv8 CRC32 instructions. Unlike the x86 crc32 instruction
// (Castagnoli's polynomial), these compute this very CRC, register for
// register: crc32x carries it over eight bytes in one step.
#include "checksum/arm/crc32-arm.h"

#if KORVATEN_ARCH_ARM64

#include <cstdint>
#include <cstring>

#if defined(__clang__)
// Clang and GCC spell the target attribute and the intrinsics differently; these macros let one
// kernel body serve both.
#define KORVATEN_TARGET_CRC __attribute__((target("crc")))
#define KORVATEN_CRC32B __builtin_arm_crc32b
#define KORVATEN_CRC32H __builtin_arm_crc32h
#define KORVATEN_CRC32W __builtin_arm_crc32w
#define KORVATEN_CRC32X __builtin_arm_crc32d
#else
#include <arm_acle.h>
#define KORVATEN_TARGET_CRC __attribute__((target("+crc")))
#define KORVATEN_CRC32B __crc32b
#define KORVATEN_CRC32H __crc32h
#define KORVATEN_CRC32W __crc32w
#define KORVATEN_CRC32X __crc32d
#endif

namespace {

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  // memcpy makes the eight-byte load valid at any alignment and free of aliasing trouble.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Takes and returns the raw register; no inversion happens here, so that is left to the caller.
KORVATEN_TARGET_CRC std::uint32_t crc32armcrc(std::uint32_t c, const unsigned char* p,
                                              std::size_t n) {
  // Single bytes until p is a multiple of 8, at most seven: an address ending in 5 takes three
  // steps.
  for (; n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0; ++p, --n) {
    c = KORVATEN_CRC32B(c, *p);
  }
  // Each step needs the previous result, so the four stay in order.
  for (; n >= 32; p += 32, n -= 32) {
    c = KORVATEN_CRC32X(c, load64(p));
    c = KORVATEN_CRC32X(c, load64(p + 8));
    c = KORVATEN_CRC32X(c, load64(p + 16));
    c = KORVATEN_CRC32X(c, load64(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) c = KORVATEN_CRC32X(c, load64(p));
  // Fewer than 8 bytes remain, so the low three bits of n spell out the tail: 7 is 4 + 2 + 1.
  if (n & 4) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    c = KORVATEN_CRC32W(c, v);
    p += 4;
  }
  if (n & 2) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    c = KORVATEN_CRC32H(c, v);
    p += 2;
  }
  if (n & 1) c = KORVATEN_CRC32B(c, *p);
  return c;
}

#endif
