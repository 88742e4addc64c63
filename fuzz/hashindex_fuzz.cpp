// The checksum index against the plain definition of a window, on any text
// (zero bytes included: the text ends at the first), for the checksums the
// text holds and for their near neighbours; a few of them against the plain
// search too. The reference costs one pass over the text, so that each input
// stays cheap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/hashindex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // ends in a zero byte

  // Every window: eight bytes in a row, each a hex digit in either case.
  std::vector<std::uint32_t> windows;
  std::uint32_t last = 0;
  unsigned run = 0;
  for (const char* c = text.c_str(); *c != '\0'; ++c) {
    char h = *c;
    int d = h >= '0' && h <= '9'   ? h - '0'
            : h >= 'A' && h <= 'F' ? h - 'A' + 10
            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                   : -1;
    if (d < 0) {
      run = 0;
      continue;
    }
    last = (last << 4) | static_cast<std::uint32_t>(d);
    if (++run >= 8) windows.push_back(last);
  }

  // The values to look up: some windows and neighbours of each, a few taken
  // straight from the bytes, and the ends of the range.
  std::vector<std::uint32_t> queries;
  for (std::size_t i = 0; i < windows.size() && queries.size() < 64; i += 1 + i / 8) {
    std::uint32_t v = windows[i];
    queries.insert(queries.end(), {v, v + 1, v ^ 0x10000u, v ^ 0x80000000u});
  }
  for (std::size_t i = 0; i + 4 <= size && i < 32; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, data + i, 4);
    queries.push_back(v);
  }
  queries.push_back(0);
  queries.push_back(0xFFFFFFFFu);

  std::sort(windows.begin(), windows.end());
  HashIndex index;
  if (!hashindexbuild(index, text.c_str())) std::abort();
  for (std::size_t q = 0; q < queries.size(); ++q) {
    int want = std::binary_search(windows.begin(), windows.end(), queries[q]) ? 1 : 0;
    if (hashindexfind(index, queries[q]) != want) std::abort();
    if (q < 8 && hashsearch(text.c_str(), queries[q]) != want) std::abort();
  }
  hashindexfree(index);
  return 0;
}
