// CRC-32 by VPCLMULQDQ folding on 256-bit vectors (AVX2): each vector holds
// two 128-bit blocks, folded side by side; eight vectors in flight.
#include "checksum/x86/crc32-x86.h"

#if KORVATEN_ARCH_X86

#include "checksum/x86/crc32-pclmul-common.h"

#define KORVATEN_TARGET_AVX2 __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

namespace {

constexpr std::size_t kWays = 8;
constexpr std::size_t kVector = 32;
constexpr std::size_t kStride = kWays * kVector;

KORVATEN_TARGET_AVX2 inline __m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Both lanes get the same multipliers, since both blocks of a vector move the same distance.
KORVATEN_TARGET_AVX2 inline __m256i constants(Crc32Fold f) {
  return _mm256_broadcastsi128_si256(x86foldconstants(f));
}

// Selector 0x00 multiplies the low halves of each lane and 0x11 the high halves. Nothing crosses
// lanes, so k must stand for a whole number of 256-bit vectors.
KORVATEN_TARGET_AVX2 inline __m256i fold(__m256i acc, __m256i data, __m256i k) {
  __m256i low = _mm256_clmulepi64_epi128(acc, k, 0x00);
  __m256i high = _mm256_clmulepi64_epi128(acc, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), data);
}

}  // namespace

KORVATEN_TARGET_AVX2 std::uint32_t crc32vpclmulavx2(std::uint32_t c, const unsigned char* p,
                                                    std::size_t n) {
  if (n < 2 * kStride) return x86crc128(c, p, n);
  __m256i acc[kWays];
  // The register enters through the first four message bytes; the zero extension keeps the other
  // 28 unchanged.
  acc[0] =
      _mm256_xor_si256(load(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
  for (std::size_t i = 1; i < kWays; ++i) acc[i] = load(p + kVector * i);
  p += kStride;
  n -= kStride;
  // An accumulator next meets data 256 bytes further on, hence a fold by 2048 bits.
  const __m256i kStep = constants(crc32foldby(static_cast<unsigned>(8 * kStride)));
  for (; n >= kStride; p += kStride, n -= kStride) {
    for (std::size_t i = 0; i < kWays; ++i) acc[i] = fold(acc[i], load(p + kVector * i), kStep);
  }
  // Distance from acc[i] to the last vector: acc[0] lies seven vectors before it, 1792 bits.
  static constexpr Crc32Fold kTo[kWays - 1] = {
      crc32foldby(7 * 256), crc32foldby(6 * 256), crc32foldby(5 * 256), crc32foldby(4 * 256),
      crc32foldby(3 * 256), crc32foldby(2 * 256), crc32foldby(1 * 256)};
  __m256i y = acc[kWays - 1];
  for (std::size_t i = 0; i < kWays - 1; ++i) y = fold(acc[i], y, constants(kTo[i]));
  // The two blocks of the last vector.
  __m128i x = x86fold128(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1),
                         x86foldconstants(crc32foldby(128)));
  // Fewer than 256 bytes remain. For n = 1000, the load and two strides leave 232: fourteen blocks
  // and eight table bytes.
  return x86finish128(x, p, n);
}

#endif
