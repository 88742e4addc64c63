#include "checksum/hashindex.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "platform/platform.h"
#include "tests/support/fixtures.h"

namespace {

// Every window of the text up to its first zero byte, in text order, by the
// plain definition: eight bytes, each a hex digit in either case.
std::vector<std::uint32_t> windowsof(const std::string& text) {
  std::vector<std::uint32_t> out;
  std::size_t end = std::strlen(text.c_str());
  for (std::size_t i = 0; i + 8 <= end; ++i) {
    std::string w = text.substr(i, 8);
    if (w.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      out.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
  }
  return out;
}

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
  TestSeed seed;
  std::mt19937 rng(seed.value());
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

// One group holding lists of every shape a lookup treats apart: short enough
// to compare whole, just long enough to be sorted, spread so that the guessed place is
// right, a little off or far off, the longest list and the shortest bitmap,
// and repeated values. Every lower half is asked for, so each side of the
// searched span and each end of the group is met.
TEST(HashIndex, EveryLookupPathOfOneGroup) {
  struct Case {
    const char* what;
    std::uint32_t count;   // values written
    std::uint32_t step;    // lower halves 0, step, 2 step, ... wrapping at 65536
    std::uint32_t offset;  // added to each
    int copies;            // times each value is written
  } cases[] = {
      {"short list", 20, 3000, 7, 1},
      {"just past one cache line", 33, 1900, 0, 1},
      {"longest list compared whole", 128, 509, 0, 1},
      {"just past four cache lines: sorted", 129, 503, 11, 1},
      {"spread list", 720, 91, 3, 1},
      {"spread a little short of the top", 720, 83, 0, 1},
      {"bunched low", 700, 1, 0, 1},
      {"bunched high", 700, 1, 65536 - 700, 1},
      {"bunched in the middle", 300, 3, 30000, 1},
      {"longest list", kDenseLimit, 16, 5, 1},
      {"repeated values", 2000, 32, 1, 2},
      {"shortest bitmap", kDenseLimit + 1, 16, 5, 1},
      {"repeated into a bitmap", 2100, 31, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> want(65536, 0);
    std::string text;
    for (int copy = 0; copy < c.copies; ++copy)
      for (std::uint32_t i = 0; i < c.count; ++i) {
        std::uint32_t low = (i * c.step + c.offset) & 0xFFFF;
        want[low] = 1;
        text += "1234" + hex8(low).substr(4) + " ";
      }
    HashIndex index;
    ASSERT_TRUE(hashindexbuild(index, text.c_str()));
    for (std::uint32_t low = 0; low < 0x10000; ++low)
      ASSERT_EQ(hashindexfind(index, 0x12340000 | low), want[low]) << hex8(low);
    EXPECT_EQ(hashindexfind(index, 0x12330000 | ((c.offset + c.step) & 0xFFFF)), 0);
    EXPECT_EQ(hashindexfind(index, 0x12350000 | c.offset), 0);
    hashindexfree(index);
  }
}

// A text with more windows than there are groups: the build then works
// through the groups rather than through the windows.
TEST(HashIndex, MoreWindowsThanGroups) {
  std::mt19937 rng(13);
  std::vector<std::uint32_t> written;
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    written.push_back(static_cast<std::uint32_t>(rng()));
    text += hex8(written.back()) + " ";
  }
  HashIndex index;
  ASSERT_TRUE(hashindexbuild(index, text.c_str()));
  std::vector<std::uint32_t> sorted = written;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint32_t v : written) {
    ASSERT_EQ(hashindexfind(index, v), 1) << hex8(v);
    for (std::uint32_t near : {v + 1, v - 1, v ^ 0x8000u, static_cast<std::uint32_t>(rng())})
      ASSERT_EQ(hashindexfind(index, near),
                std::binary_search(sorted.begin(), sorted.end(), near) ? 1 : 0)
          << hex8(near);
  }
  hashindexfree(index);
}

// A list of windows so long that its doubled size in bytes would wrap past
// SIZE_MAX (to 8 bytes: the fault a 32-bit build meets first), or whose
// size in bytes alone would, is refused as memory running out, before any
// block is asked for.
TEST(HashIndex, GrowthBeyondTheAddressSpaceFails) {
  for (std::size_t count : {SIZE_MAX / 8 + 2, SIZE_MAX / sizeof(std::uint32_t) - 4}) {
    SCOPED_TRACE(count);
    HashWindows windows;
    windows.values = static_cast<std::uint32_t*>(std::malloc(16 * sizeof(std::uint32_t)));
    windows.count = count;
    windows.capacity = count;
    hashwindowsadd(windows, reinterpret_cast<const unsigned char*>("12345678 ABCDEF01"), 17);
    EXPECT_TRUE(windows.failed);
    EXPECT_EQ(windows.count, count);
    hashwindowsfree(windows);
  }
}

// The hash file arrives in pieces of any size: the index must not depend on
// where the pieces break, and the text ends at its first zero byte. The
// alphabets hold the bytes that border the hex ranges, the same bytes with
// the high bit set, and zero bytes, in long hex runs and short ones.
TEST(HashIndex, StreamedInPiecesAgreesWithPlainSearch) {
  TestSeed seed;
  std::mt19937 rng(seed.value());
  const std::string border("/09:@AFG`afg\xB0\xB9\xC1\xE1\xE6 \n", 17);
  const std::string hex = "0123456789abcdefABCDEF";
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text(1 + rng() % 3000, ' ');
    for (char& c : text) {
      auto pick = rng() % 100;
      // Mostly hex, so runs of every length occur; round 3k gets zero bytes.
      if (pick < 80)
        c = hex[rng() % (round % 4 == 1 ? 2 : hex.size())];
      else if (pick < 99 || round % 3 != 0)
        c = border[rng() % border.size()];
      else
        c = '\0';
    }
    HashWindows windows;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
      std::size_t piece = round % 5 == 0 ? 1 : 1 + rng() % (round % 2 ? 9 : 300);
      if (piece > text.size() - at) piece = text.size() - at;
      hashwindowsadd(windows, bytes + at, piece);
      at += piece;
    }
    ASSERT_FALSE(windows.failed);
    // Exactly the windows of the text, none more (a byte taken for a digit
    // by mistake makes windows no query may ever ask for).
    std::vector<std::uint32_t> want = windowsof(text);
    ASSERT_EQ(std::vector<std::uint32_t>(windows.values, windows.values + windows.count), want);
    HashIndex index;
    ASSERT_TRUE(hashindexbuild(index, windows));
    EXPECT_EQ(windows.values, nullptr);  // released by the build
    for (int q = 0; q < 400; ++q) {
      std::uint32_t crc = static_cast<std::uint32_t>(rng());
      if (q % 2 && text.size() >= 8) {
        std::string at = text.substr(rng() % (text.size() - 7), 8);
        crc = static_cast<std::uint32_t>(std::strtoul(at.c_str(), nullptr, 16));
      }
      ASSERT_EQ(hashindexfind(index, crc), hashsearch(text.c_str(), crc)) << hex8(crc);
    }
    hashindexfree(index);
  }
}

// A window that spans the break between two pieces, and a zero byte that
// ends the text in one piece so that a later piece adds nothing.
TEST(HashIndex, WindowsAcrossPiecesAndTheEndOfTheText) {
  for (std::size_t cut = 0; cut <= 12; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    std::string text = "x 4214ab84 y";
    HashWindows windows;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    hashwindowsadd(windows, bytes, cut);
    hashwindowsadd(windows, bytes + cut, text.size() - cut);
    const std::string after("\0 DEADBEEF", 10);
    hashwindowsadd(windows, reinterpret_cast<const unsigned char*>(after.data()), after.size());
    hashwindowsadd(windows, reinterpret_cast<const unsigned char*>("CAFEF00D"), 8);
    HashIndex index;
    ASSERT_TRUE(hashindexbuild(index, windows));
    EXPECT_EQ(hashindexfind(index, 0x4214AB84), 1);
    EXPECT_EQ(hashindexfind(index, 0xDEADBEEF), 0);
    EXPECT_EQ(hashindexfind(index, 0xCAFEF00D), 0);
    hashindexfree(index);
  }
}

namespace {

struct Told {
  void* block;
  std::size_t size;
};
std::vector<Told> told;

void recordandadvise(void* block, std::size_t size) {
  told.push_back({block, size});
  platadvisehuge(block, size);
}

}  // namespace

// A large hash file: its windows (grown as they come) and the index's lists
// are told to the advise function from 4 MiB on, each block as it is, and the
// advice changes nothing of what the index finds; small blocks are not told.
TEST(HashIndex, LargeBlocksAreAdvisedAndFoundAlike) {
  std::mt19937 rng(21);
  const std::string hex = "0123456789ABCDEF";
  std::string text;
  while (text.size() < 2800000) {  // sha1-like runs: 33 windows in 41 bytes
    for (int i = 0; i < 40; ++i) text += hex[rng() % 16];
    text += ' ';
  }
  told.clear();
  HashWindows windows;
  windows.advise = recordandadvise;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size(); at += std::size_t{1} << 20)
    hashwindowsadd(windows, bytes + at, std::min(text.size() - at, std::size_t{1} << 20));
  ASSERT_FALSE(windows.failed);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().block, windows.values);
  EXPECT_EQ(told.back().size, windows.capacity * sizeof(std::uint32_t));
  std::vector<std::uint32_t> want = windowsof(text);
  ASSERT_EQ(std::vector<std::uint32_t>(windows.values, windows.values + windows.count), want);
  const std::size_t toldForWindows = told.size();
  HashIndex index;
  ASSERT_TRUE(hashindexbuild(index, windows));
  ASSERT_EQ(told.size(), toldForWindows + 1);  // the lists
  EXPECT_EQ(told.back().block, index.slots);
  EXPECT_EQ(told.back().size, want.size() * sizeof(std::uint16_t));
  for (const Told& t : told) EXPECT_GE(t.size, std::size_t{4} << 20);
  std::sort(want.begin(), want.end());
  for (int q = 0; q < 20000; ++q) {
    std::uint32_t crc = q % 2 ? want[rng() % want.size()] : static_cast<std::uint32_t>(rng());
    ASSERT_EQ(hashindexfind(index, crc), std::binary_search(want.begin(), want.end(), crc) ? 1 : 0)
        << hex8(crc);
  }
  hashindexfree(index);
}

namespace {

// Whether two indexes hold the same: the same groups, each of the same size,
// the same entries in each (a list's in any order, for the order in which
// windows reach a list is not fixed; a bitmap's word for word).
void expectsameindex(const HashIndex& got, const HashIndex& want) {
  ASSERT_NE(got.start, nullptr);
  ASSERT_EQ(std::vector<std::uint32_t>(got.start, got.start + 65537),
            std::vector<std::uint32_t>(want.start, want.start + 65537));
  for (std::uint32_t g = 0; g < 65536; ++g) {
    std::vector<std::uint16_t> a(got.slots + got.start[g], got.slots + got.start[g + 1]);
    std::vector<std::uint16_t> b(want.slots + want.start[g], want.slots + want.start[g + 1]);
    if (a.size() != kBitmapWords) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    ASSERT_EQ(a, b) << "group " << hex8(g).substr(4);
  }
}

// The text of a file read and indexed by hashlistread: null, or the failure.
const char* readindexed(const std::string& path, std::size_t size, int workers, std::size_t piece,
                        HashIndex& index) {
  int file = platopenregular(path.c_str());
  EXPECT_GE(file, 0);
  const char* failure = hashlistread(file, size, workers, piece, index);
  platclose(file);
  return failure;
}

// Texts whose windows cross the pieces' breaks at every place: hex runs of
// every length (eight digits alone, runs longer than a record of the
// shares holds), letters in either case, the bytes that border the hex
// ranges, and zero bytes that end the text.
std::string mixedtext(std::mt19937& rng, std::size_t size, int kind) {
  const std::string border("/09:@AFG`afg\xB0\xB9\xC1\xE1\xE6 \n", 17);
  const std::string hex = "0123456789abcdefABCDEF";
  std::string text;
  while (text.size() < size) {
    switch (kind) {
      case 0:  // runs of any length up to a few hundred digits, then a border byte
        for (std::size_t n = rng() % (rng() % 4 ? 20 : 600); n > 0; --n) text += hex[rng() % 22];
        text += border[rng() % border.size()];
        break;
      case 1:  // a DAT's lines: crc, md5 and sha1
        for (int n : {8, 32, 40}) {
          text += " h=\"";
          for (int k = 0; k < n; ++k) text += hex[rng() % 22];
          text += "\"";
        }
        text += "\n";
        break;
      case 2:  // hex digits alone
        text += hex[rng() % 22];
        break;
      default:  // one group crowded into a bitmap, 9-digit runs
        text +=
            "1234" + hex8(static_cast<std::uint32_t>(rng())).substr(4) + (rng() % 2 ? "a " : " ");
        break;
    }
  }
  text.resize(size);
  return text;
}

}  // namespace

// The index built on several threads holds what the one-thread build of
// the same text holds, whatever the size of the pieces the text is read in
// (from one byte, so that a window crosses a break at each of its places,
// to many windows a piece), the number of workers, the kind of text, and
// where a zero byte ends it: at the start, inside a run, inside a piece's
// first seven bytes (which the worker before read), or nowhere. Run under
// ThreadSanitizer in CI: the workers are real threads.
TEST(HashIndexParallel, AgreesWithTheOneThreadBuild) {
  TestSeed seed;
  std::mt19937 rng(seed.value());
  TempDir dir;
  const std::string path = dir / "h.xml";
  struct Case {
    const char* what;
    std::size_t size;
    int kind;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"short mixed runs", 2500, 0, {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 300}},
      {"short DAT lines", 2500, 1, {1, 4, 7, 8, 9, 13, 64}},
      {"hex alone", 3000, 2, {1, 6, 7, 8, 9, 263, 264, 265}},
      {"mixed runs, the build split", 120000, 0, {61, 1000, 4093}},
      {"DAT lines, the build split", 150000, 1, {97, 4096, 65536}},
      {"hex alone, the build split", 60000, 2, {255, 1031, 30000}},
      {"a crowded group, the build split", 200000, 3, {77, 999, 8192}},
  };
  for (const Case& c : cases) {
    for (int zero = 0; zero < 4; ++zero) {
      std::string text = mixedtext(rng, c.size, c.kind);
      std::size_t at = zero == 0   ? std::string::npos
                       : zero == 1 ? rng() % 16
                       : zero == 2
                           ? text.size() / 2 + rng() % 64
                           : c.pieces[rng() % c.pieces.size()] * (1 + rng() % 3) + rng() % 7;
      if (at < text.size()) text[at] = '\0';
      writefile(path, text);
      HashIndex want;
      ASSERT_TRUE(hashindexbuild(want, text.c_str()));
      for (std::size_t piece : c.pieces) {
        // Pieces of a byte or two take long under the sanitizers: fewer
        // worker counts for them.
        for (int workers : piece < 8 ? std::vector<int>{3} : std::vector<int>{2, 4, 7}) {
          SCOPED_TRACE(std::string(c.what) + ", zero byte at " +
                       (at < text.size() ? std::to_string(at) : "none") + ", pieces of " +
                       std::to_string(piece) + ", " + std::to_string(workers) + " workers");
          HashIndex got;
          ASSERT_EQ(readindexed(path, text.size(), workers, piece, got), nullptr);
          expectsameindex(got, want);
          for (int q = 0; q < 50 && text.size() >= 8; ++q) {
            std::string digits = text.substr(rng() % (text.size() - 7), 8);
            auto crc = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
            ASSERT_EQ(hashindexfind(got, crc), hashsearch(text.c_str(), crc)) << digits;
          }
          hashindexfree(got);
        }
      }
      hashindexfree(want);
    }
  }
}

// What the reading of the file decides, on one thread and on several: as
// many bytes are read as the file had when opened (what follows is not
// indexed), a file shorter than that ends where it ends, and a file with
// no byte is empty.
TEST(HashIndexParallel, ReadsAsManyBytesAsTheFileHad) {
  TempDir dir;
  const std::string path = dir / "h.xml";
  std::string text;
  for (std::uint32_t v = 0; v < 5000; ++v) text += hex8(v * 0x9E3779B1u) + " ";
  writefile(path, text + "CAFEF00D");
  for (int workers : {1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    HashIndex index;
    ASSERT_EQ(readindexed(path, text.size(), workers, 4096, index), nullptr);
    EXPECT_EQ(hashindexfind(index, 4999 * 0x9E3779B1u), 1);
    EXPECT_EQ(hashindexfind(index, 0xCAFEF00D), 0);
    hashindexfree(index);
    ASSERT_EQ(readindexed(path, text.size() + 1000, workers, 4096, index), nullptr);
    EXPECT_EQ(hashindexfind(index, 0xCAFEF00D), 1);
    hashindexfree(index);
  }
  writefile(path, "");
  for (int workers : {1, 4}) {
    HashIndex index;
    EXPECT_STREQ(readindexed(path, 100, workers, 4096, index), "Empty hash file.");
    EXPECT_EQ(index.start, nullptr);
  }
}
