#include "checksum/hashindex.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr std::array<signed char, 256> makehexvalues() {
  std::array<signed char, 256> v{};
  for (unsigned c = 0; c < 256; ++c) v[c] = -1;
  for (unsigned c = '0'; c <= '9'; ++c) v[c] = static_cast<signed char>(c - '0');
  for (unsigned c = 'A'; c <= 'F'; ++c) v[c] = static_cast<signed char>(c - 'A' + 10);
  for (unsigned c = 'a'; c <= 'f'; ++c) v[c] = static_cast<signed char>(c - 'a' + 10);
  return v;
}

constexpr std::array<signed char, 256> hexValue = makehexvalues();

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHigh = 0x8080808080808080u;

// Eight bytes of the text as one word, the first byte lowest.
std::uint64_t loadword(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  } else {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
  }
}

// The high bit of each byte of w that is NOT a hex digit, all eight bytes at
// once: a byte is a digit when it lies in 0x30-0x39, a letter when, with bit 5
// set, it lies in 0x61-0x66; bytes from 0x80 up are neither. Each sum stays
// below 0x100 within its byte, so no carry crosses into the next byte.
std::uint64_t nonhexmask(std::uint64_t w) {
  std::uint64_t low = w & ~kHigh;
  std::uint64_t digit = (low + (0x80 - 0x30) * kOnes) & ~(low + (0x80 - 0x3A) * kOnes);
  std::uint64_t folded = low | 0x20 * kOnes;
  std::uint64_t letter = (folded + (0x80 - 0x61) * kOnes) & ~(folded + (0x80 - 0x67) * kOnes);
  std::uint64_t hex = (digit | letter) & ~w & kHigh;
  return hex ^ kHigh;
}

bool haszero(std::uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; }

// Blocks from this size on are told to the advise function: below it no
// huge page fits.
constexpr std::size_t kAdviseFrom = std::size_t{4} << 20;

void tell(const HashWindows& w, void* block, std::size_t size) {
  if (w.advise != nullptr && size >= kAdviseFrom) w.advise(block, size);
}

// Room for more windows. The list doubles as it grows. No block may span
// more than half the address space, so a list that would is refused as
// memory running out before its size in bytes is computed: on a 32-bit build
// that size would otherwise wrap into a small block that the scan overruns.
bool reserve(HashWindows& w, std::size_t more) {
  constexpr std::size_t kMaxWindows = SIZE_MAX / 2 / sizeof(std::uint32_t);
  if (w.count > kMaxWindows || more > kMaxWindows - w.count) return false;
  std::size_t need = w.count + more;
  if (need <= w.capacity) return true;
  std::size_t want = w.capacity < 4096              ? 4096
                     : w.capacity > kMaxWindows / 2 ? kMaxWindows
                                                    : w.capacity * 2;
  if (want < need) want = need;
  void* grown = std::realloc(w.values, want * sizeof(std::uint32_t));
  if (grown == nullptr) return false;
  w.values = static_cast<std::uint32_t*>(grown);
  w.capacity = want;
  tell(w, grown, want * sizeof(std::uint32_t));
  return true;
}

// The scan's state in locals, so the compiler keeps it in registers: the
// window stores cannot alias it.
struct Scan {
  std::uint32_t* values;
  std::size_t count;
  std::uint32_t last;
  unsigned run;

  // One byte of a run: its digit joins the window, which counts once the run
  // holds eight digits. The slot is written whether or not it counts, so the
  // loop carries no branch on it.
  void digit(unsigned char c) {
    last = (last << 4) | static_cast<std::uint32_t>(hexValue[c]);
    run += run < 8;
    values[count] = last;
    count += run >= 8;
  }

  // Byte by byte, for the end of a piece and for a word that holds a zero;
  // false at the zero byte.
  bool bytes(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = p[i];
      if (c == 0) return false;
      if (hexValue[c] < 0)
        run = 0;
      else
        digit(c);
    }
    return true;
  }
};

// Sorts a group's list in place: a short list by insertion, a longer one by
// two passes of a radix sort, low byte then high byte, through a buffer on the
// stack the size of the longest list.
void sortgroup(std::uint16_t* list, std::uint32_t n) {
  if (n <= 24) {
    for (std::uint32_t i = 1; i < n; ++i) {
      std::uint16_t v = list[i];
      std::uint32_t j = i;
      for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
      list[j] = v;
    }
    return;
  }
  std::uint16_t buffer[kDenseLimit];
  std::uint32_t lowAt[257] = {}, highAt[257] = {};
  for (std::uint32_t i = 0; i < n; ++i) {
    ++lowAt[(list[i] & 0xFF) + 1];
    ++highAt[(list[i] >> 8) + 1];
  }
  for (unsigned b = 1; b < 257; ++b) {
    lowAt[b] += lowAt[b - 1];
    highAt[b] += highAt[b - 1];
  }
  for (std::uint32_t i = 0; i < n; ++i) buffer[lowAt[list[i] & 0xFF]++] = list[i];
  for (std::uint32_t i = 0; i < n; ++i) list[highAt[buffer[i] >> 8]++] = buffer[i];
}

// Whether value is in the sorted list: the last entry not above it, found by
// halving with no branch on the entries, so the loads of one lookup do not
// wait on a mispredicted jump.
int sortedfind(const std::uint16_t* list, std::uint32_t n, std::uint32_t value) {
  if (n == 0) return 0;
  while (n > 1) {
    std::uint32_t half = n / 2;
    list += list[half] <= value ? half : 0;
    n -= half;
  }
  return *list == value;
}

// The entries a lookup compares at once around the place it guessed: a cache
// line's worth.
constexpr std::uint32_t kSpan = 64 / sizeof(std::uint16_t);

// Whether value is among the n entries from list on, compared all at once
// rather than halved: the loads do not wait on each other, and for kSpan
// entries the compiler turns the loop into a few vector compares.
int hasvalue(const std::uint16_t* list, std::uint32_t n, std::uint16_t value) {
  std::uint16_t hit = 0;
  for (std::uint32_t i = 0; i < n; ++i) hit |= static_cast<std::uint16_t>(list[i] == value);
  return hit;
}

// Below this many windows the index is built from the sorted windows rather
// than through counts of all 65536 groups.
constexpr std::size_t kFewWindows = 2048;

}  // namespace

void hashwindowsadd(HashWindows& w, const unsigned char* p, std::size_t n) {
  if (w.ended || w.failed || n == 0) return;
  // At most one window ends at each byte; one slot more for the blind store.
  if (!reserve(w, n + 1)) {
    w.failed = true;
    return;
  }
  Scan s{w.values, w.count, w.last, w.run};
  // Eight bytes at a time. A window that ends inside a word belongs to the run
  // its first byte continues, since a run that starts later in the word holds
  // fewer than eight digits there; the word's last hex bytes start the next run.
  std::size_t i = 0;
  bool more = true;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = loadword(p + i);
    if (haszero(word)) {
      more = s.bytes(p + i, 8);
      break;
    }
    std::uint64_t nonhex = nonhexmask(word);
    if (nonhex == 0) {
      for (std::size_t k = 0; k < 8; ++k) s.digit(p[i + k]);
      continue;
    }
    unsigned lead = static_cast<unsigned>(std::countr_zero(nonhex)) / 8;
    if (s.run + lead >= 8)
      for (unsigned k = 0; k < lead; ++k) s.digit(p[i + k]);
    unsigned tail = static_cast<unsigned>(std::countl_zero(nonhex)) / 8;
    s.run = 0;
    for (unsigned k = 8 - tail; k < 8; ++k) s.digit(p[i + k]);
  }
  if (more && i < n) more = s.bytes(p + i, n - i);
  w.ended = !more;
  w.count = s.count;
  w.last = s.last;
  w.run = s.run;
}

void hashwindowsfree(HashWindows& w) {
  std::free(w.values);
  w = HashWindows{};
}

namespace {

// Writes value to the n entries from p on. A long run is written as a few
// entries and then copies of what is written so far, doubling: a plain loop
// costs a traced branch and a counter per entry in instrumented builds, where
// the offsets of a short text are almost all such runs (the fuzz target
// builds an index per input).
void fillvalue(std::uint32_t* p, std::size_t n, std::uint32_t value) {
  constexpr std::size_t kFirst = 16;
  std::size_t done = 0;
  for (; done < n && done < kFirst; ++done) p[done] = value;
  for (; done < n; done *= 2)
    std::memcpy(p + done, p, (done < n - done ? done : n - done) * sizeof *p);
}

// Sorts n values by four passes of a radix sort, a byte each, lowest first,
// through a buffer of n entries; they end where they began.
void sortvalues(std::uint32_t* values, std::uint32_t* buffer, std::size_t n) {
  std::size_t at[4][256] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned b = 0; b < 4; ++b) ++at[b][(values[i] >> (8 * b)) & 0xFF];
  for (unsigned b = 0; b < 4; ++b) {
    std::size_t sum = 0;
    for (std::size_t& a : at[b]) sum += std::exchange(a, sum);
  }
  for (unsigned b = 0; b < 4; ++b) {
    std::uint32_t* from = b % 2 ? buffer : values;
    std::uint32_t* to = b % 2 ? values : buffer;
    for (std::size_t i = 0; i < n; ++i) to[at[b][(from[i] >> (8 * b)) & 0xFF]++] = from[i];
  }
}

// Few windows: sorted, they are the groups' lists one after the other, each
// in order already, and a group's offset is the place of its first window.
// No pass over every group and no block beyond the index itself, so that a
// short text costs little more than its windows.
bool buildfew(HashIndex& index, std::uint32_t* values, std::size_t n) {
  // No group of so few windows is dense, and the offsets serve as the sort's
  // buffer until they are written.
  static_assert(kFewWindows <= kBitmapWords && kFewWindows <= 65537);
  index.start = static_cast<std::uint32_t*>(std::malloc(65537 * sizeof(std::uint32_t)));
  if (index.start == nullptr) return false;
  sortvalues(values, index.start, n);
  index.slots = static_cast<std::uint16_t*>(std::calloc(n ? n : 1, sizeof(std::uint16_t)));
  if (index.slots == nullptr) return false;
  std::uint32_t next = 0;  // the first group whose offset is not yet written
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t g = values[i] >> 16;
    if (g >= next) {
      fillvalue(index.start + next, g + 1 - next, i);
      next = g + 1;
    }
    index.slots[i] = static_cast<std::uint16_t>(values[i]);
  }
  fillvalue(index.start + next, 65537 - next, static_cast<std::uint32_t>(n));
  return true;
}

}  // namespace

bool hashindexbuild(HashIndex& index, HashWindows& windows) {
  hashindexfree(index);
  std::size_t n = windows.count;
  if (n < kFewWindows) {
    bool ok = buildfew(index, windows.values, n);
    hashwindowsfree(windows);
    if (!ok) hashindexfree(index);
    return ok;
  }
  const std::uint32_t* values = windows.values;
  // Every entry of start is written when the groups are laid out; dense and
  // cursor serve the build only.
  index.start = static_cast<std::uint32_t*>(std::malloc(65537 * sizeof(std::uint32_t)));
  auto* dense = static_cast<unsigned char*>(std::calloc(65536, 1));
  std::uint32_t* cursor = static_cast<std::uint32_t*>(std::calloc(65536, sizeof(std::uint32_t)));
  bool ok = index.start != nullptr && dense != nullptr && cursor != nullptr;
  if (ok) {
    // Count the windows of each group, up to kBitmapWords: a count that gets
    // there makes a dense group, and is then also the size of its bitmap.
    static_assert(kDenseLimit + 1 == kBitmapWords);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t g = values[i] >> 16;
      if (cursor[g] < kBitmapWords && ++cursor[g] == kBitmapWords) dense[g] = 1;
    }
    // Lay the groups out one after the other: at most 65536 groups of at most
    // kBitmapWords slots, so every offset fits in 32 bits. The pass over all
    // groups touches one array and compares nothing, so that it stays cheap
    // in instrumented builds too (the fuzz target builds an index per input).
    std::uint32_t total = 0;
    for (std::uint32_t g = 0; g < 65536; ++g) {
      std::uint32_t c = cursor[g];
      cursor[g] = total;
      total += c;
    }
    std::memcpy(index.start, cursor, 65536 * sizeof(std::uint32_t));
    index.start[65536] = total;
    index.slots =
        static_cast<std::uint16_t*>(std::calloc(total ? total : 1, sizeof(std::uint16_t)));
    ok = index.slots != nullptr;
    if (ok) tell(windows, index.slots, std::size_t{total} * sizeof(std::uint16_t));
  }
  if (ok) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t g = values[i] >> 16;
      std::uint32_t low = values[i] & 0xFFFF;
      if (dense[g])
        index.slots[index.start[g] + (low >> 4)] |= static_cast<std::uint16_t>(1u << (low & 15));
      else
        index.slots[cursor[g]++] = static_cast<std::uint16_t>(low);
    }
    // Sort each list once: a list's cursor is past its start until it is
    // sorted, and is put back there then (a dense group's never moves). The
    // groups are reached through the windows when those are fewer, so that a
    // short text costs no second pass over all of them.
    // A list of at most kSpan entries is compared whole at a lookup and
    // stays as it is.
    auto sortonce = [&](std::uint32_t g) {
      if (cursor[g] == index.start[g]) return;
      std::uint32_t count = cursor[g] - index.start[g];
      if (count > kSpan) sortgroup(index.slots + index.start[g], count);
      cursor[g] = index.start[g];
    };
    if (n < 65536)
      for (std::size_t i = 0; i < n; ++i) sortonce(values[i] >> 16);
    else
      for (std::uint32_t g = 0; g < 65536; ++g) sortonce(g);
  }
  std::free(cursor);
  std::free(dense);
  hashwindowsfree(windows);
  if (!ok) hashindexfree(index);
  return ok;
}

bool hashindexbuild(HashIndex& index, const char* text) {
  HashWindows windows;
  hashwindowsadd(windows, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  if (windows.failed) {
    hashwindowsfree(windows);
    return false;
  }
  return hashindexbuild(index, windows);
}

int hashindexfind(const HashIndex& index, std::uint32_t crc) {
  if (index.start == nullptr) return 0;
  std::uint32_t g = crc >> 16;
  std::uint32_t low = crc & 0xFFFF;
  const std::uint16_t* group = index.slots + index.start[g];
  std::uint32_t n = index.start[g + 1] - index.start[g];
  if (n == kBitmapWords) return (group[low >> 4] >> (low & 15)) & 1;
  // A short list is unsorted (see hashindexbuild): every entry compared.
  if (n <= kSpan) return hasvalue(group, n, static_cast<std::uint16_t>(low));
  // The lower halves in a hash file are spread evenly, so a value's place in
  // its sorted group is close to its share of the 65536: compare the span of
  // entries around that place, or the span next to it when the value lies
  // beyond; only a value further off is searched for by halving the rest.
  std::uint32_t guess = static_cast<std::uint32_t>((std::uint64_t{low} * n) >> 16);
  std::uint32_t from = guess < kSpan / 2 ? 0 : guess - kSpan / 2;
  if (from > n - kSpan) from = n - kSpan;
  if (group[from] > low) {
    from = from < kSpan ? 0 : from - kSpan;
    if (group[from] > low) return sortedfind(group, from, low);
  } else if (group[from + kSpan - 1] < low) {
    from = from + kSpan > n - kSpan ? n - kSpan : from + kSpan;
    if (group[from + kSpan - 1] < low)
      return sortedfind(group + from + kSpan, n - from - kSpan, low);
  }
  return hasvalue(group + from, kSpan, static_cast<std::uint16_t>(low));
}

void hashindexfree(HashIndex& index) {
  std::free(index.start);
  std::free(index.slots);
  index = HashIndex{};
}

int hashsearch(const char* text, std::uint32_t crc) {
  char digits[9];
  for (int i = 7; i >= 0; --i) {
    digits[i] = "0123456789ABCDEF"[crc & 0xF];
    crc >>= 4;
  }
  digits[8] = '\0';
  for (const char* p = text; *p; ++p) {
    int i = 0;
    while (i < 8 && p[i] != '\0') {
      char c = p[i];
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      if (c != digits[i]) break;
      ++i;
    }
    if (i == 8) return 1;
  }
  return 0;
}
