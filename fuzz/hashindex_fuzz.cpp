// The checksum index against a plain reading of the text, on any text (zero
// bytes included: both stop at the first), for the checksums the text holds
// and for their near neighbours: built on one thread, and as several
// workers build it, the text read in pieces whose size and whose worker the
// input chooses, the build's steps run one worker after another. The reference is every eight-byte
// window of hex digits, read once per input and sorted, so an input costs little more than building
// the index; the plain search (hashsearch) is checked on a few of the queries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/hashindex.h"

namespace {

// The harness's own reading of the text and its answers are not traced for
// coverage: their branches and comparisons tell the fuzzer nothing about the
// index, and traced at every byte they cost about as much as the build.
#define UNTRACED __attribute__((no_sanitize("coverage")))

UNTRACED int hexdigit(char h) {
  return h >= '0' && h <= '9'   ? h - '0'
         : h >= 'A' && h <= 'F' ? h - 'A' + 10
         : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                : -1;
}

// Every window by the definition: eight bytes, each a hex digit.
UNTRACED std::vector<std::uint32_t> windowsof(const char* c) {
  std::vector<std::uint32_t> windows;
  std::size_t run = 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; c[i] != '\0'; ++i) {
    int d = hexdigit(c[i]);
    if (d < 0) {
      run = 0;
      continue;
    }
    v = (v << 4) | static_cast<std::uint32_t>(d);
    if (++run >= 8) windows.push_back(v);
  }
  return windows;
}

// Whether q is in the sorted list.
UNTRACED int holds(const std::vector<std::uint32_t>& sorted, std::uint32_t q) {
  std::size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (sorted[mid] < q)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < sorted.size() && sorted[lo] == q;
}

// The workers' tasks, one after another: what each step of the build on
// several workers does, without the threads.
UNTRACED void runinturn(void* self, void (*task)(void*, int), void* arg) {
  int count = *static_cast<int*>(self);
  for (int i = 0; i < count; ++i) task(arg, i);
}

// The text read in pieces as a load on several workers reads it: each piece
// taken in turn, after the text's last bytes before it, and scanned by the
// share the input's first bytes choose; a piece after a zero byte is taken
// but not scanned.
bool buildinpieces(HashIndex& index, const std::uint8_t* data, std::size_t size) {
  constexpr int kMaxShares = 5;
  int count = size > 0 ? 1 + data[0] % kMaxShares : 1;
  std::size_t piece = size > 1 ? 1 + data[1] % 97 : 1;
  if (size > 2 && data[2] & 1) piece *= 61;
  unsigned deal = size > 3 ? data[3] : 0;
  HashShare shares[kMaxShares];
  HashStream stream;
  std::vector<unsigned char> buffer(kHashPrime + piece);
  for (std::size_t at = 0; at < size; at += piece) {
    std::size_t n = size - at < piece ? size - at : piece;
    std::memcpy(buffer.data() + kHashPrime, data + at, n);
    std::size_t prime = 0;
    std::size_t k = hashstreamtake(stream, buffer.data(), n, &prime);
    if (k > stream.end) continue;
    int who = static_cast<int>((k * (deal | 1) + deal / 16) % static_cast<unsigned>(count));
    if (hashsharescan(shares[who], k, buffer.data() + kHashPrime - prime, prime, n))
      stream.end = k < stream.end ? k : stream.end;
  }
  return hashindexbuild(index, shares, count, HashRunner{runinturn, &count});
}

}  // namespace

// Every input allocates and frees an index: its 256 KiB of offsets, which
// the allocator maps afresh each time as it does any block that large, and
// smaller blocks (the windows, the slots). The default quarantine (256 MiB)
// keeps those from being reused for thousands of inputs, so fresh pages fault
// in each time. A small one still catches a use after free within the input
// and the next few, at half the system time.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // ends in a zero byte
  const char* c = text.c_str();
  std::vector<std::uint32_t> windows = windowsof(c);

  // The values to look up: windows (either case), some neighbours of each,
  // and a few taken straight from the bytes.
  std::vector<std::uint32_t> queries;
  for (std::size_t i = 0; i < windows.size() && queries.size() < 256; i += 1 + i / 16) {
    std::uint32_t w = windows[i];
    queries.insert(queries.end(), {w, w + 1, w - 1, w ^ 0x10000u, w ^ 0x80000000u, w ^ 1u});
  }
  for (std::size_t i = 0; i + 4 <= size && i < 32; i += 4) {
    std::uint32_t q;
    std::memcpy(&q, data + i, 4);
    queries.push_back(q);
  }
  queries.push_back(0);
  queries.push_back(0xFFFFFFFFu);

  std::sort(windows.begin(), windows.end());
  HashIndex index;
  if (!hashindexbuild(index, c)) std::abort();
  for (std::size_t k = 0; k < queries.size(); ++k) {
    std::uint32_t q = queries[k];
    int expected = holds(windows, q);
    if (hashindexfind(index, q) != expected) std::abort();
    if (k < 4 && hashsearch(c, q) != expected) std::abort();
  }
  hashindexfree(index);

  if (!buildinpieces(index, data, size)) std::abort();
  for (std::uint32_t q : queries)
    if (hashindexfind(index, q) != holds(windows, q)) std::abort();
  hashindexfree(index);
  return 0;
}
