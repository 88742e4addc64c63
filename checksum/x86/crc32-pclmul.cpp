// CRC-32 by PCLMULQDQ folding on 128-bit vectors: eight blocks in flight, so
// the multiplier's latency hides behind the other seven.
#include "checksum/x86/crc32-x86.h"

#if KORVATEN_ARCH_X86

#include "checksum/x86/crc32-pclmul-common.h"

namespace {

constexpr int kWays = 8;
constexpr std::size_t kStride = kWays * 16;

KORVATEN_TARGET_PCLMUL inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

KORVATEN_TARGET_PCLMUL std::uint32_t crc32pclmul(std::uint32_t c, const unsigned char* p,
                                                 std::size_t n) {
  if (n < 2 * kStride) return x86crc128(c, p, n);
  __m128i acc[kWays];
  acc[0] = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  for (int i = 1; i < kWays; ++i) acc[i] = load(p + 16 * i);
  p += kStride;
  n -= kStride;
  const __m128i kStep = x86foldconstants(crc32foldby(static_cast<unsigned>(8 * kStride)));
  for (; n >= kStride; p += kStride, n -= kStride) {
    for (int i = 0; i < kWays; ++i) acc[i] = x86fold128(acc[i], load(p + 16 * i), kStep);
  }
  // Each block moves on by the blocks after it, all at once.
  static constexpr Crc32Fold kTo[kWays - 1] = {
      crc32foldby(7 * 128), crc32foldby(6 * 128), crc32foldby(5 * 128), crc32foldby(4 * 128),
      crc32foldby(3 * 128), crc32foldby(2 * 128), crc32foldby(1 * 128)};
  __m128i x = acc[kWays - 1];
  for (int i = 0; i < kWays - 1; ++i) x = x86fold128(acc[i], x, x86foldconstants(kTo[i]));
  return x86finish128(x, p, n);
}

#endif
