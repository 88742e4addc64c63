// Which of the AArch64 kernels this CPU runs. User code cannot read the
// feature registers itself; Linux hands them over as hardware capabilities.
// A compiler target that guarantees the instructions settles it anywhere.
#include "checksum/arm/crc32-arm.h"

#if KORVATEN_ARCH_ARM64

#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>

namespace {
bool hwcap(unsigned long bit) {
  static const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & bit) != 0;
}
}  // namespace
#endif

bool armhascrc32() {
#if defined(__ARM_FEATURE_CRC32)
  return true;
#elif defined(__linux__)
  return hwcap(HWCAP_CRC32);
#else
  return false;
#endif
}

bool armhaspmull() {
#if defined(__ARM_FEATURE_CRYPTO) || defined(__ARM_FEATURE_AES)
  return true;
#elif defined(__linux__)
  return hwcap(HWCAP_PMULL);
#else
  return false;
#endif
}

#endif
