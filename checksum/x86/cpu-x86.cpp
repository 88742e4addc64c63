// Which of the x86 kernels this CPU runs: CPUID for the instructions, XGETBV
// for whether the operating system saves the wide registers across switches.
#include "checksum/x86/crc32-x86.h"

#if KORVATEN_ARCH_X86

#include <cpuid.h>

#include <cstdint>

namespace {

struct X86Features {
  bool pclmul;
  bool vpclmulavx2;
  bool vpclmulavx512;
};

// The register state the operating system enables (XCR0).
std::uint64_t xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

X86Features detect() {
  X86Features f{};
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool sse41 = (ecx >> 19) & 1;
  const bool pclmul = (ecx >> 1) & 1;
  const bool osxsave = (ecx >> 27) & 1;
  const bool avx = (ecx >> 28) & 1;
  f.pclmul = sse41 && pclmul;
  if (!f.pclmul || !osxsave || !avx) return f;
  const std::uint64_t state = xcr0();
  const bool ymmstate = (state & 0x6) == 0x6;    // XMM and YMM
  const bool zmmstate = (state & 0xE6) == 0xE6;  // and opmask, ZMM0-15 upper, ZMM16-31
  if (!ymmstate || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  const bool avx2 = (ebx >> 5) & 1;
  const bool avx512f = (ebx >> 16) & 1;
  const bool avx512vl = (ebx >> 31) & 1;
  const bool vpclmul = (ecx >> 10) & 1;
  f.vpclmulavx2 = avx2 && vpclmul;
  f.vpclmulavx512 = zmmstate && avx512f && avx512vl && vpclmul;
  return f;
}

const X86Features& features() {
  static const X86Features f = detect();
  return f;
}

}  // namespace

bool x86haspclmul() { return features().pclmul; }
bool x86hasvpclmulavx2() { return features().vpclmulavx2; }
bool x86hasvpclmulavx512() { return features().vpclmulavx512; }

#endif
