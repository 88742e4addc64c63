// CRC-32 by PMULL folding on 128-bit NEON vectors: the same folding as the
// x86 PCLMULQDQ kernel (see crc32-fold.h), eight blocks in flight. It pays
// on long buffers, where one crc32x chain waits on its own latency.
#include "checksum/arm/crc32-arm.h"

#if KORVATEN_ARCH_ARM64

#include <arm_neon.h>

#include <cstdint>

#include "checksum/crc32-fold.h"
#include "checksum/crc32.h"

#if defined(__clang__)
#define KORVATEN_TARGET_PMULL __attribute__((target("aes")))
#else
#define KORVATEN_TARGET_PMULL __attribute__((target("+crypto")))
#endif

namespace {

constexpr int kWays = 8;
constexpr std::size_t kStride = kWays * 16;

KORVATEN_TARGET_PMULL inline uint64x2_t load(const unsigned char* p) {
  return vreinterpretq_u64_u8(vld1q_u8(p));
}

KORVATEN_TARGET_PMULL inline uint64x2_t constants(Crc32Fold f) {
  return vcombine_u64(vcreate_u64(f.low), vcreate_u64(f.high));
}

// The carry-less products of the low halves and of the high halves.
KORVATEN_TARGET_PMULL inline uint64x2_t mullow(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_p64(vreinterpretq_p64_u64(a), 0),
                                          vgetq_lane_p64(vreinterpretq_p64_u64(b), 0)));
}
KORVATEN_TARGET_PMULL inline uint64x2_t mullhigh(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

KORVATEN_TARGET_PMULL inline uint64x2_t fold(uint64x2_t acc, uint64x2_t data, uint64x2_t k) {
  return veorq_u64(veorq_u64(mullow(acc, k), mullhigh(acc, k)), data);
}

// Shifts the 128-bit value down by `bytes` bytes, zeros coming in.
template <int bytes>
KORVATEN_TARGET_PMULL inline uint64x2_t shiftdown(uint64x2_t x) {
  return vreinterpretq_u64_u8(vextq_u8(vreinterpretq_u8_u64(x), vdupq_n_u8(0), bytes));
}

// x*x^32 mod G for the last block x, in the steps crc32-fold.h describes.
KORVATEN_TARGET_PMULL inline std::uint32_t reduce(uint64x2_t x) {
  const uint64x2_t mask32 = vcombine_u64(vcreate_u64(0xFFFFFFFFu), vcreate_u64(0));
  const uint64x2_t fold96 = vcombine_u64(vcreate_u64(kCrc32Fold96), vcreate_u64(0));
  const uint64x2_t fold64 = vcombine_u64(vcreate_u64(kCrc32Fold64), vcreate_u64(0));
  const uint64x2_t mu = vcombine_u64(vcreate_u64(kCrc32BarrettMu), vcreate_u64(0));
  const uint64x2_t poly = vcombine_u64(vcreate_u64(kCrc32PolyFull), vcreate_u64(0));
  x = veorq_u64(shiftdown<8>(x), mullow(x, fold96));
  x = veorq_u64(shiftdown<4>(x), mullow(vandq_u64(x, mask32), fold64));
  uint64x2_t q = mullow(vandq_u64(x, mask32), mu);
  uint64x2_t qg = mullow(vandq_u64(q, mask32), poly);
  return vgetq_lane_u32(vreinterpretq_u32_u64(veorq_u64(x, qg)), 1);
}

}  // namespace

KORVATEN_TARGET_PMULL std::uint32_t crc32armpmull(std::uint32_t c, const unsigned char* p,
                                                  std::size_t n) {
  if (n < 16) return crc32bytes(c, p, n);
  const uint64x2_t k128 = constants(crc32foldby(128));
  const uint64x2_t first = vreinterpretq_u64_u32(vsetq_lane_u32(c, vdupq_n_u32(0), 0));
  uint64x2_t x;
  if (n >= 2 * kStride) {
    uint64x2_t acc[kWays];
    acc[0] = veorq_u64(load(p), first);
    for (int i = 1; i < kWays; ++i) acc[i] = load(p + 16 * i);
    p += kStride;
    n -= kStride;
    const uint64x2_t step = constants(crc32foldby(8 * kStride));
    for (; n >= kStride; p += kStride, n -= kStride) {
      for (int i = 0; i < kWays; ++i) acc[i] = fold(acc[i], load(p + 16 * i), step);
    }
    static constexpr Crc32Fold kTo[kWays - 1] = {
        crc32foldby(7 * 128), crc32foldby(6 * 128), crc32foldby(5 * 128), crc32foldby(4 * 128),
        crc32foldby(3 * 128), crc32foldby(2 * 128), crc32foldby(1 * 128)};
    x = acc[kWays - 1];
    for (int i = 0; i < kWays - 1; ++i) x = fold(acc[i], x, constants(kTo[i]));
  } else {
    x = veorq_u64(load(p), first);
    p += 16;
    n -= 16;
  }
  for (; n >= 16; p += 16, n -= 16) x = fold(x, load(p), k128);
  return crc32bytes(reduce(x), p, n);
}

#endif
