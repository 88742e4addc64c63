// The CRC-32 as the run calls it: the published check value, chaining, and
// agreement with the bitwise definition through the dispatcher. Each kernel
// is checked against the table and the definition in crc_kernel_test.cpp.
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

TEST(Crc32, MatchesBitwiseDefinitionOnRandomPieces) {
  TestSeed seed;
  std::mt19937 rng(seed.value());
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
