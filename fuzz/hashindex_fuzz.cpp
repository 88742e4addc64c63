// The checksum index against the plain search, on any text (zero bytes
// included: both stop at the first), for the checksums the text holds and
// for their near neighbours.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/hashindex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // ends in a zero byte

  // The values to look up: every eight-digit window (either case), some
  // neighbours of each, and a few taken straight from the bytes.
  std::vector<std::uint32_t> queries;
  const char* c = text.c_str();
  for (std::size_t i = 0; c[i] != '\0' && queries.size() < 64; ++i) {
    std::uint32_t v = 0;
    std::size_t k = 0;
    for (; k < 8 && c[i + k] != '\0'; ++k) {
      char h = c[i + k];
      int d = h >= '0' && h <= '9'   ? h - '0'
              : h >= 'A' && h <= 'F' ? h - 'A' + 10
              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                     : -1;
      if (d < 0) break;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    if (k == 8) {
      queries.push_back(v);
      queries.push_back(v + 1);
      queries.push_back(v ^ 0x10000u);
      queries.push_back(v ^ 0x80000000u);
    }
  }
  for (std::size_t i = 0; i + 4 <= size && i < 32; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, data + i, 4);
    queries.push_back(v);
  }
  queries.push_back(0);
  queries.push_back(0xFFFFFFFFu);

  HashIndex index;
  if (!hashindexbuild(index, text.c_str())) std::abort();
  for (std::uint32_t q : queries)
    if (hashindexfind(index, q) != hashsearch(text.c_str(), q)) std::abort();
  hashindexfree(index);
  return 0;
}
