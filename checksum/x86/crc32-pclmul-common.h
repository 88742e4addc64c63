// The 128-bit steps that every x86 folding kernel shares: one fold, the
// reduction of the last block to the register, and the run over 16-byte
// blocks that finishes a buffer. Included by the kernel files only; each
// function carries its own target, so it is inlined into the wider kernels
// and adds no instruction to code outside them.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "checksum/crc32-fold.h"
#include "checksum/crc32.h"

#define KORVATEN_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))

namespace {

KORVATEN_TARGET_PCLMUL inline __m128i x86foldconstants(Crc32Fold f) {
  return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

// acc moved 128 bits along the message (by the multipliers k), plus data.
KORVATEN_TARGET_PCLMUL inline __m128i x86fold128(__m128i acc, __m128i data, __m128i k) {
  __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

// The register for the message whose last (and folded) 128-bit block is x:
// x*x^32 mod G, in the three steps crc32-fold.h describes.
KORVATEN_TARGET_PCLMUL inline std::uint32_t x86reduce128(__m128i x) {
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i folds = _mm_set_epi64x(kCrc32Fold64, kCrc32Fold96);
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kCrc32PolyFull),
                                         static_cast<long long>(kCrc32BarrettMu));
  // 128 bits to 96, times x^32.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, folds, 0x00));
  // 96 bits to 64.
  x = _mm_xor_si128(_mm_srli_si128(x, 4),
                    _mm_clmulepi64_si128(_mm_and_si128(x, mask32), folds, 0x10));
  // 64 bits to 32: the quotient q by G from the top 32 bits, then x - q*G.
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x00);
  __m128i qg = _mm_clmulepi64_si128(_mm_and_si128(q, mask32), barrett, 0x10);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, qg), 1));
}

// Finishes a buffer whose folded part so far is x: folds in its remaining
// 16-byte blocks, reduces, and takes the last few bytes through the table.
KORVATEN_TARGET_PCLMUL inline std::uint32_t x86finish128(__m128i x, const unsigned char* p,
                                                         std::size_t n) {
  const __m128i k128 = x86foldconstants(crc32foldby(128));
  for (; n >= 16; p += 16, n -= 16) {
    x = x86fold128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k128);
  }
  return crc32bytes(x86reduce128(x), p, n);
}

// The register c over p[0..n) by 128-bit folding alone, one block at a time:
// the whole of short buffers, where the wider kernels have no room to start.
KORVATEN_TARGET_PCLMUL inline std::uint32_t x86crc128(std::uint32_t c, const unsigned char* p,
                                                      std::size_t n) {
  if (n < 16) return crc32bytes(c, p, n);
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                            _mm_cvtsi32_si128(static_cast<int>(c)));
  return x86finish128(x, p + 16, n - 16);
}

}  // namespace
