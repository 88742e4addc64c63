// CRC-32 by VPCLMULQDQ folding on 512-bit vectors (AVX-512): each vector
// holds four 128-bit blocks, folded side by side; eight vectors in flight.
#include "checksum/x86/crc32-x86.h"

#if KORVATEN_ARCH_X86

#include "checksum/x86/crc32-pclmul-common.h"

#define KORVATEN_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

namespace {

constexpr std::size_t kWays = 8;
constexpr std::size_t kVector = 64;
constexpr std::size_t kStride = kWays * kVector;

KORVATEN_TARGET_AVX512 inline __m512i load(const unsigned char* p) { return _mm512_loadu_si512(p); }

KORVATEN_TARGET_AVX512 inline __m512i constants(Crc32Fold f) {
  // The masked forms: GCC 12 warns that the plain ones read an undefined value.
  return _mm512_maskz_broadcast_i32x4(0xFFFF, x86foldconstants(f));
}

KORVATEN_TARGET_AVX512 inline __m512i fold(__m512i acc, __m512i data, __m512i k) {
  __m512i low = _mm512_clmulepi64_epi128(acc, k, 0x00);
  __m512i high = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(low, high, data, 0x96);  // low ^ high ^ data
}

template <int i>
KORVATEN_TARGET_AVX512 inline __m128i lane(__m512i z) {
  return _mm512_maskz_extracti32x4_epi32(0xF, z, i);
}

}  // namespace

KORVATEN_TARGET_AVX512 std::uint32_t crc32vpclmulavx512(std::uint32_t c, const unsigned char* p,
                                                        std::size_t n) {
  if (n < 2 * kStride) return x86crc128(c, p, n);
  __m512i acc[kWays];
  acc[0] =
      _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  for (std::size_t i = 1; i < kWays; ++i) acc[i] = load(p + kVector * i);
  p += kStride;
  n -= kStride;
  const __m512i kStep = constants(crc32foldby(static_cast<unsigned>(8 * kStride)));
  for (; n >= kStride; p += kStride, n -= kStride) {
    for (std::size_t i = 0; i < kWays; ++i) acc[i] = fold(acc[i], load(p + kVector * i), kStep);
  }
  static constexpr Crc32Fold kTo[kWays - 1] = {
      crc32foldby(7 * 512), crc32foldby(6 * 512), crc32foldby(5 * 512), crc32foldby(4 * 512),
      crc32foldby(3 * 512), crc32foldby(2 * 512), crc32foldby(1 * 512)};
  __m512i z = acc[kWays - 1];
  for (std::size_t i = 0; i < kWays - 1; ++i) z = fold(acc[i], z, constants(kTo[i]));
  // The four blocks of the last vector, each moved on by those after it.
  __m128i x = lane<3>(z);
  x = x86fold128(lane<0>(z), x, x86foldconstants(crc32foldby(3 * 128)));
  x = x86fold128(lane<1>(z), x, x86foldconstants(crc32foldby(2 * 128)));
  x = x86fold128(lane<2>(z), x, x86foldconstants(crc32foldby(1 * 128)));
  return x86finish128(x, p, n);
}

#endif
