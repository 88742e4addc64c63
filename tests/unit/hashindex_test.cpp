#include <random>
#include <string>

#include "checksum/hashindex.h"
#include "tests/support/fixtures.h"

namespace {

int lookup(const std::string& text, std::uint32_t crc) {
  HashIndex index;
  EXPECT_TRUE(hashindexbuild(index, text.c_str()));
  int found = hashindexfind(index, crc);
  hashindexfree(index);
  return found;
}

}  // namespace

TEST(HashSearch, WhereEightDigitsCount) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t crc;
    int found;
  } cases[] = {
      {"upper case", "<rom crc=\"4214AB84\"/>", 0x4214AB84, 1},
      {"lower case", "<rom crc=\"4214ab84\"/>", 0x4214AB84, 1},
      {"mixed case", "4214aB84", 0x4214AB84, 1},
      {"digits only", "size 12345678 bytes", 0x12345678, 1},
      {"inside a longer value", "sha1 99aa4214ab84ff00", 0x4214AB84, 1},
      {"zero checksum", "00000000", 0, 1},
      {"split by a line break", "4214\nab84", 0x4214AB84, 0},
      {"split by CR LF", "4214AB\r\n84", 0x4214AB84, 0},
      {"after a zero byte", std::string("abc\0 4214AB84", 13), 0x4214AB84, 0},
      {"seven digits", "214AB84", 0x0214AB84, 0},
      {"at the very end", "x4214AB84", 0x4214AB84, 1},
      {"empty text", "", 0, 0},
      {"not there", "4214AB85", 0x4214AB84, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hashsearch(c.text.c_str(), c.crc), c.found);
    EXPECT_EQ(lookup(c.text, c.crc), c.found);
  }
}

// The index must answer exactly as a plain search of the text, whatever
// the text: random hex-heavy texts, and texts that crowd one group of the
// index past its list limit into a bitmap.
TEST(HashIndex, AgreesWithPlainSearch) {
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char alphabet[] = "0123456789abcdefABCDEF\n x";
  for (int round = 0; round < 40; ++round) {
    std::string text(1 + rng() % 4000, ' ');
    std::size_t letters = round % 2 ? 4 : sizeof alphabet - 1;  // narrow alphabets repeat
    for (char& c : text) c = alphabet[rng() % letters];
    HashIndex index;
    ASSERT_TRUE(hashindexbuild(index, text.c_str()));
    for (int q = 0; q < 300; ++q) {
      std::uint32_t crc;
      if (q % 2 && text.size() >= 8) {
        std::size_t at = rng() % (text.size() - 7);
        crc = static_cast<std::uint32_t>(std::strtoul(text.substr(at, 8).c_str(), nullptr, 16));
      } else {
        crc = static_cast<std::uint32_t>(rng()) & (round % 3 ? 0x0000FFFFu : 0xFFFFFFFFu);
      }
      ASSERT_EQ(hashindexfind(index, crc), hashsearch(text.c_str(), crc)) << hex8(crc);
    }
    hashindexfree(index);
  }
  // One group (upper digits 0000) holding every lower value: a bitmap.
  std::string crowded;
  for (std::uint32_t v = 0; v < 0x10000; v += 3) crowded += "0000" + hex8(v).substr(4) + " ";
  HashIndex index;
  ASSERT_TRUE(hashindexbuild(index, crowded.c_str()));
  for (std::uint32_t v = 0; v < 0x10000; ++v)
    ASSERT_EQ(hashindexfind(index, v), v % 3 == 0 ? 1 : 0) << v;
  EXPECT_EQ(hashindexfind(index, 0x00010000), 0);
  hashindexfree(index);
}
