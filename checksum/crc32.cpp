// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC): reflected, polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF.
#include <array>
#include <cstdint>

#include "checksum/crc32.h"
#include "run/korvaten.h"

namespace {

constexpr std::array<std::uint32_t, 256> maketable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

// The byte table, built by the compiler: read-only data, no start-up work.
constexpr std::array<std::uint32_t, 256> crcTable = maketable();
static_assert(crcTable[1] == 0x77073096u && crcTable[128] == 0xEDB88320u &&
              crcTable[255] == 0x2D02EF8Du);

std::uint32_t crc32_bytes(std::uint32_t c, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c = (c >> 8) ^ crcTable[(c ^ p[i]) & 0xFF];
  return c;
}

std::uint32_t crc32_bitwise(std::uint32_t crc, const void* buf, std::size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
  }
  return ~c;
}

unsigned int Crc32_ComputeBuf(unsigned int crc, const void* buf, unsigned int len) {
  return ~crc32_bytes(~crc, static_cast<const unsigned char*>(buf), len);
}
