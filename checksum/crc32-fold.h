// The constants of CRC-32 folding by carry-less multiplication (x86
// PCLMULQDQ, ARM PMULL), derived from the polynomial by the compiler.
//
// Bit order. The register keeps the remainder reflected: bit k of a 32-bit
// value holds the coefficient of x^(31-k). A 128-bit block of the message,
// loaded little-endian, holds in bit i the coefficient of x^(127-i) counted
// from its own end, so its low 64 bits are the high-order half. A carry-less
// product of a 64-bit half (bit j: x^(63-j)) and a 32-bit constant (bit k:
// x^(31-k)) holds x^(94-i) in bit i, which read as a 128-bit block is the
// product times x^33. The constants below make up for that offset.
#pragma once

#include <cstdint>

#include "checksum/crc32.h"

// x^e mod G, reflected. consteval: the compiler works it out, never the run.
consteval std::uint32_t crc32xpowmod(unsigned e) {
  std::uint32_t r = 0x80000000u;  // x^0
  for (unsigned i = 0; i < e; ++i) r = (r & 1) ? (r >> 1) ^ kCrc32Poly : r >> 1;
  return r;
}

// The multipliers that move a 128-bit block `bits` bits further along the
// message, modulo G: `low` for its low 64 bits (their value is A(x)*x^64, and
// A*x^(bits+64) = A*x^(bits+31) * x^33), `high` for its high 64 bits (B*x^bits
// = B*x^(bits-33) * x^33). Each product has at most 95 bits, so the sum of the
// two stays a 128-bit block that the next one is added to.
struct Crc32Fold {
  std::uint64_t low;
  std::uint64_t high;
};
consteval Crc32Fold crc32foldby(unsigned bits) {
  return {crc32xpowmod(bits + 31), crc32xpowmod(bits - 33)};
}

// Reducing the last 128-bit block X to the register X*x^32 mod G takes three
// steps. (1) Its low half A: A*x^96 becomes A*(x^95 mod G), which as a product
// lands times x^33 beside the high half shifted down by 64 bits: 96 bits whose
// value, read from their top, is X*x^32 modulo G. (2) Their top 32 bits C:
// C*x^64 becomes C*(x^63 mod G), added to the other 64 bits shifted down by 32:
// 64 bits. (3) Barrett reduction of those 64 bits to 32.
constexpr std::uint32_t kCrc32Fold96 = crc32xpowmod(95);
constexpr std::uint32_t kCrc32Fold64 = crc32xpowmod(63);

namespace crc32fold_detail {
constexpr std::uint64_t reverse(std::uint64_t v, int bits) {
  std::uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}
}  // namespace crc32fold_detail

// G with its x^32 term, 33 bits, reflected: bit k holds x^(32-k).
constexpr std::uint64_t kCrc32PolyFull = (std::uint64_t{kCrc32Poly} << 1) | 1;

// floor(x^64 / G), 33 bits, reflected like kCrc32PolyFull. For a 64-bit value
// Z = H*x^32 + L, floor(Z / G) is the top 32 bits of H times this.
constexpr std::uint64_t crc32barrettmu() {
  using crc32fold_detail::reverse;
  const std::uint64_t g = reverse(kCrc32PolyFull, 33);  // bit k holds x^k
  // Long division of x^64 by G: the first step, by x^32, leaves x^64 - G*x^32.
  std::uint64_t rest = (g ^ (std::uint64_t{1} << 32)) << 32;
  std::uint64_t quotient = std::uint64_t{1} << 32;
  for (int i = 31; i >= 0; --i) {
    if ((rest >> (32 + i)) & 1) {
      quotient |= std::uint64_t{1} << i;
      rest ^= g << i;
    }
  }
  return reverse(quotient, 33);
}
constexpr std::uint64_t kCrc32BarrettMu = crc32barrettmu();

// x^0 mod G is 1, and x^32 mod G is G's lower terms.
static_assert(crc32xpowmod(0) == 0x80000000u && crc32xpowmod(32) == kCrc32Poly);
// The quotient of x^64 by G has degree 32, and x^32 mod G reappears as the
// lower terms of G.
static_assert((kCrc32BarrettMu & 1) == 1 && (kCrc32PolyFull >> 1) == kCrc32Poly);
