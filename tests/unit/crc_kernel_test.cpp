// Every CRC-32 kernel against the definition and the byte table. Each test
// runs once per kernel name; a kernel this build or this CPU lacks is skipped
// with the reason (the aarch64 kernels run in CI under qemu-aarch64).
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checksum/crc32.h"
#include "tests/support/fixtures.h"

namespace {

const char* const kAllKernels[] = {"portable",       "pclmul",  "vpclmul-avx2",
                                   "vpclmul-avx512", "arm-crc", "arm-pmull"};

class CrcKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    kernel = crc32kernelfind(GetParam());
    if (kernel < 0) GTEST_SKIP() << GetParam() << " is not built for this architecture";
    if (!crc32kernelusable(kernel))
      GTEST_SKIP() << "this CPU lacks the instructions of " << GetParam();
    seed = std::make_unique<TestSeed>();
    rng.seed(seed->value());
  }

  std::vector<unsigned char> randombytes(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
  }
  // The finished CRC of p[0..n) from crc by the byte table.
  static std::uint32_t bytable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    return ~crc32bytes(~crc, p, n);
  }
  std::uint32_t bykernel(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    return crc32kernelcompute(kernel, crc, p, n);
  }

  int kernel = -1;
  std::unique_ptr<TestSeed> seed;  // names itself in every failure
  std::mt19937 rng;
};

// Every length to past the widest kernel's thresholds, from every alignment
// (offset = length mod 64) and from a random starting CRC.
TEST_P(CrcKernel, EveryLengthUpTo2KiBMatchesTable) {
  std::vector<unsigned char> data = randombytes(2200 + 64);
  for (std::size_t length = 0; length <= 2200; ++length) {
    const unsigned char* p = data.data() + length % 64;
    std::uint32_t start = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(bykernel(start, p, length), bytable(start, p, length))
        << "length " << length << " start " << start;
  }
}

TEST_P(CrcKernel, RandomPiecesMatchBitwiseDefinition) {
  std::vector<unsigned char> data = randombytes(8192 + 64);
  for (int round = 0; round < 300; ++round) {
    std::size_t offset = rng() % 64;
    std::size_t length = rng() % (round % 2 ? 8193 : 300);
    std::size_t split = rng() % (length + 1);
    std::uint32_t start = round % 3 ? static_cast<std::uint32_t>(rng()) : 0;
    const unsigned char* p = data.data() + offset;
    std::uint32_t got = bykernel(bykernel(start, p, split), p + split, length - split);
    ASSERT_EQ(got, crc32bitwise(start, p, length))
        << "offset " << offset << " length " << length << " split " << split;
  }
}

TEST_P(CrcKernel, LargeBuffersMatchTable) {
  std::vector<unsigned char> data = randombytes((4u << 20) + 64);
  for (std::size_t megabytes : {std::size_t{1}, std::size_t{3}}) {
    std::size_t offset = rng() % 64;
    std::size_t length = (megabytes << 20) + rng() % 4096;
    std::size_t split = rng() % (length + 1);
    const unsigned char* p = data.data() + offset;
    std::uint32_t want = bytable(0, p, length);
    EXPECT_EQ(bykernel(0, p, length), want) << "offset " << offset << " length " << length;
    EXPECT_EQ(bykernel(bykernel(0, p, split), p + split, length - split), want)
        << "offset " << offset << " length " << length << " split " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, CrcKernel, ::testing::ValuesIn(kAllKernels),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// The dispatcher takes the first usable kernel unless a test build
// names another usable one; names it cannot honour change nothing.
TEST(CrcDispatch, ChoosesFastestUsableOrTheNamedOne) {
  int count = crc32kernelcount();
  ASSERT_GE(count, 1);
  EXPECT_STREQ(crc32kernelname(count - 1), "portable");
  int best = crc32kernelchoose(nullptr);
  ASSERT_TRUE(crc32kernelusable(best));
  for (int i = 0; i < best; ++i) EXPECT_FALSE(crc32kernelusable(i)) << crc32kernelname(i);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(crc32kernelchoose(crc32kernelname(i)), crc32kernelusable(i) ? i : best)
        << crc32kernelname(i);
  }
  EXPECT_EQ(crc32kernelchoose(""), best);
  EXPECT_EQ(crc32kernelchoose("no-such-kernel"), best);
  EXPECT_EQ(crc32kernelchoose("PORTABLE"), best);
}

}  // namespace
