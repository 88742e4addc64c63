#include <cstring>
#include <random>
#include <string>

#include "checksum/checksum.h"
#include "checksum/crc32.h"
#include "tests/support/fixtures.h"

TEST(Crc32, PublishedCheckValueAndChaining) {
  const char* digits = "123456789";
  EXPECT_EQ(Crc32_ComputeBuf(0, digits, 9), 0xCBF43926u);
  unsigned first = Crc32_ComputeBuf(0, digits, 4);
  EXPECT_EQ(first, 0x9BE3E0A3u);
  EXPECT_EQ(Crc32_ComputeBuf(first, digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32_ComputeBuf(0x12345678u, digits, 0), 0x12345678u);
  EXPECT_EQ(Crc32_ComputeBuf(0, digits, 0), 0u);
}

TEST(Crc32, TableFollowsThePolynomial) {
  EXPECT_EQ(crcTable[0], 0x00000000u);
  EXPECT_EQ(crcTable[1], 0x77073096u);
  EXPECT_EQ(crcTable[2], 0xEE0E612Cu);
  EXPECT_EQ(crcTable[3], 0x990951BAu);
  EXPECT_EQ(crcTable[128], 0xEDB88320u);
  EXPECT_EQ(crcTable[255], 0x2D02EF8Du);
  for (unsigned n = 0; n < 256; ++n) {
    // Entry n is the raw register after feeding byte n into a zero register.
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    EXPECT_EQ(crcTable[n], c) << "entry " << n;
  }
}

TEST(Crc32, MatchesBitwiseDefinitionOnRandomPieces) {
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (int round = 0; round < 200; ++round) {
    std::size_t offset = rng() % 64;
    std::size_t length = rng() % (data.size() - offset);
    if (round % 4 == 0) length %= 300;
    std::size_t split = length ? rng() % length : 0;
    const char* p = data.data() + offset;
    std::uint32_t want = crc32bitwise(0, p, length);
    unsigned got = Crc32_ComputeBuf(0, p, static_cast<unsigned>(split));
    got = Crc32_ComputeBuf(got, p + split, static_cast<unsigned>(length - split));
    ASSERT_EQ(got, want) << "offset " << offset << " length " << length << " split " << split;
  }
}
