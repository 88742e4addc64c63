#include "checksum/hashindex.h"

#include <algorithm>
#include <array>
#include <atomic>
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
// The longest list that is never sorted: four cache lines, compared whole
// at a lookup, which costs about what a guess in a sorted list does, while
// sorting it would cost the build far more than every lookup saves.
constexpr std::uint32_t kWholeList = 4 * kSpan;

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
    // A list of at most kWholeList entries is compared whole at a lookup
    // and stays as it is.
    auto sortonce = [&](std::uint32_t g) {
      if (cursor[g] == index.start[g]) return;
      std::uint32_t count = cursor[g] - index.start[g];
      if (count > kWholeList) sortgroup(index.slots + index.start[g], count);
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

std::size_t hashstreamtake(HashStream& stream, unsigned char* buffer, std::size_t n,
                           std::size_t* prime) {
  unsigned char* piece = buffer + kHashPrime;
  std::memcpy(piece - stream.tailLength, stream.tail, stream.tailLength);
  *prime = stream.tailLength;
  // The primed piece is the text from there on: its last bytes are the tail
  // for the next.
  std::size_t keep = stream.tailLength + n < kHashPrime ? stream.tailLength + n : kHashPrime;
  std::memcpy(stream.tail, piece + n - keep, keep);
  stream.tailLength = keep;
  return stream.pieces++;
}

namespace {

// The longest run a record holds, and how far the next record of a longer
// run starts: seven digits before the end, so that the windows of the two
// meet without a gap or an overlap.
constexpr std::size_t kRecordDigits = 9 + 255;
constexpr std::size_t kRecordStep = kRecordDigits - 7;

// Bit k set when byte k of the word is a hex digit.
unsigned hexbits(std::uint64_t word) {
  std::uint64_t hex = (~nonhexmask(word) & kHigh) >> 7;
  return static_cast<unsigned>((hex * 0x0102040810204080u) >> 56);
}

// The values of eight hex digits, a byte each.
std::uint64_t nibbles(std::uint64_t word) {
  return (word & 0x0F0F0F0F0F0F0F0Fu) + 9 * ((word >> 6) & kOnes);
}

unsigned digitof(unsigned char c) { return static_cast<unsigned>(hexValue[c]); }

// The n digits at text (n even, or the last one alone in its byte's high
// half) two to a byte from out on.
void pack(unsigned char* out, const unsigned char* text, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8, out += 4) {
    std::uint64_t v = nibbles(loadword(text + i));
    // Byte 2k from digits 2k and 2k + 1, then the even bytes side by side.
    v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFu;
    v = (v | (v >> 16)) & 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(v >> (8 * k));
  }
  for (; i + 2 <= n; i += 2)
    *out++ = static_cast<unsigned char>(digitof(text[i]) << 4 | digitof(text[i + 1]));
  if (i < n) *out = static_cast<unsigned char>(digitof(text[i]) << 4);
}

std::uint32_t valueof(const unsigned char* text) {
  std::uint32_t v = 0;
  for (int k = 0; k < 8; ++k) v = v << 4 | digitof(text[k]);
  return v;
}

// Room for need entries of a share's block, doubling as it grows from
// first. A share's blocks are written from their start on, by one worker,
// and never asked for huge pages: each huge page would be written whole
// however little of it the share fills.
template <typename T>
bool grow(T*& block, std::size_t& capacity, std::size_t need, std::size_t first) {
  if (need <= capacity) return true;
  std::size_t want = capacity < first ? first : capacity * 2;
  if (want < need) want = need;
  if (want > SIZE_MAX / 2 / sizeof(T)) return false;
  void* grown = std::realloc(block, want * sizeof(T));
  if (grown == nullptr) return false;
  block = static_cast<T*>(grown);
  capacity = want;
  return true;
}

// Keeps the run of n >= 8 digits at text.
void keeprun(HashShare& s, const unsigned char* text, std::size_t n) {
  s.windows += n - 7;
  for (;;) {
    if (n == 8) {
      s.singles[s.singleCount++] = valueof(text);
      return;
    }
    std::size_t take = n < kRecordDigits ? n : kRecordDigits;
    unsigned char* out = s.bytes + s.byteCount;
    out[0] = static_cast<unsigned char>(take - 9);
    pack(out + 1, text, take);
    s.byteCount += 1 + (take + 1) / 2;
    if (take == n) return;
    text += kRecordStep;
    n -= kRecordStep;
  }
}

// Calls f(window) for every window of the share up to mark.
template <typename F>
void eachwindow(const HashShare& s, const HashMark& upTo, F f) {
  for (std::size_t k = 0; k < upTo.singles; ++k) f(s.singles[k]);
  const unsigned char* p = s.bytes;
  const unsigned char* end = s.bytes + upTo.bytes;
  while (p < end) {
    std::size_t digits = std::size_t{p[0]} + 9;
    const unsigned char* d = p + 1;
    std::uint32_t w = static_cast<std::uint32_t>(d[0]) << 24 |
                      static_cast<std::uint32_t>(d[1]) << 16 |
                      static_cast<std::uint32_t>(d[2]) << 8 | d[3];
    f(w);
    // Digits 8 on, two to a byte; an odd count ends in a high half.
    std::size_t pairs = (digits - 8) / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
      unsigned b = d[4 + k];
      w = w << 4 | b >> 4;
      f(w);
      w = w << 4 | (b & 15);
      f(w);
    }
    if (digits % 2) f(w << 4 | d[4 + pairs] >> 4);
    p = d + (digits + 1) / 2;
  }
}

}  // namespace

bool hashsharescan(HashShare& share, std::size_t piece, const unsigned char* text,
                   std::size_t prime, std::size_t n) {
  HashShare& s = share;
  if (s.failed) return false;
  std::size_t m = prime + n;
  // A single takes at least nine bytes of text, eight digits and what ends
  // them; a record at most as many bytes as the digits it adds.
  if (!grow(s.singles, s.singleCapacity, s.singleCount + m / 9 + 1, 4096) ||
      !grow(s.bytes, s.byteCapacity, s.byteCount + m + 16, 16384) ||
      !grow(s.marks, s.markCapacity, s.markCount + 1, 64)) {
    s.failed = true;
    return false;
  }
  // The runs of hex digits, found from the bit of each byte that tells
  // whether it is one, 64 bytes at a time. A run is kept from its start (at
  // the earliest the start of the prime bytes, which hold fewer than eight
  // digits: every window kept ends in the piece itself) to its end (at the
  // latest the end of the piece: the next piece's prime holds what follows).
  std::size_t run = 0;  // digits of the run going on where the block starts
  bool zero = false;
  for (std::size_t i = 0; i < m && !zero; i += 64) {
    // Bit k: byte i + k is a digit. A byte past the piece is not, nor is one
    // from the text's first zero byte on.
    std::uint64_t hex = 0;
    std::size_t have = m - i < 64 ? m - i : 64;
    for (std::size_t k = 0; k < have; k += 8) {
      std::uint64_t word;
      unsigned valid = 0xFF;
      if (k + 8 <= have) {
        word = loadword(text + i + k);
      } else {
        unsigned char last[8];
        std::memset(last, ' ', sizeof last);
        std::memcpy(last, text + i + k, have - k);
        word = loadword(last);
        valid = (1u << (have - k)) - 1;
      }
      unsigned bits = hexbits(word) & valid;
      std::uint64_t zeros = (word - kOnes) & ~word & kHigh;
      if (zeros != 0) {
        bits &= (1u << (static_cast<unsigned>(std::countr_zero(zeros)) / 8)) - 1;
        hex |= std::uint64_t{bits} << k;
        zero = true;
        break;
      }
      hex |= std::uint64_t{bits} << k;
    }
    if (hex == ~std::uint64_t{0}) {
      run += 64;
      continue;
    }
    // The run going on ends at the block's first byte that is no digit.
    unsigned first = static_cast<unsigned>(std::countr_zero(~hex));
    if (run + first >= 8) keeprun(s, text + i - run, run + first);
    // The runs that end in the block after that one and before its last
    // bytes (those go on into the next block): each starts at the lowest
    // bit from which eight bits are set.
    unsigned tail = static_cast<unsigned>(std::countl_zero(~hex));
    std::uint64_t inner = hex & (~std::uint64_t{0} << first);
    if (tail > 0) inner &= (std::uint64_t{1} << (64 - tail)) - 1;
    std::uint64_t eight = inner & (inner >> 1);
    eight &= eight >> 2;
    eight &= eight >> 4;
    while (eight != 0) {
      unsigned from = static_cast<unsigned>(std::countr_zero(eight));
      unsigned to = from + static_cast<unsigned>(std::countr_zero(~(inner >> from)));
      keeprun(s, text + i + from, to - from);
      eight &= ~std::uint64_t{0} << to;
    }
    run = tail;
  }
  if (!zero && run >= 8) keeprun(s, text + m - run, run);
  if (zero && s.end == SIZE_MAX) s.end = piece;
  s.marks[s.markCount++] = HashMark{piece, s.singleCount, s.byteCount, s.windows};
  return zero;
}

void hashsharefree(HashShare& share) {
  std::free(share.singles);
  std::free(share.bytes);
  std::free(share.marks);
  if (share.cursor != share.room) std::free(share.cursor);
  share = HashShare{};
}

namespace {

static_assert(std::atomic_ref<std::uint16_t>::is_always_lock_free);

// What the steps of a build on several workers share; each step is a task
// that worker i runs on share i, or on the i-th range of groups.
struct Build {
  HashIndex* index;
  HashShare* shares;
  int count;
  unsigned char* dense;
};

// The first group of worker i's range when the groups are split evenly.
std::uint32_t grouprange(int i, int count) {
  return static_cast<std::uint32_t>(std::uint64_t{65536} * static_cast<unsigned>(i) /
                                    static_cast<unsigned>(count));
}

// Counts the windows of each group in the share, up to kBitmapWords.
void counttask(void* arg, int i) {
  Build& b = *static_cast<Build*>(arg);
  HashShare& s = b.shares[i];
  // Written before it is read: fresh memory that is first read maps the
  // zero page, and the first write then costs a second fault that flushes
  // every core's TLB.
  s.cursor = static_cast<std::uint32_t*>(s.room != nullptr ? s.room : std::malloc(kHashRoom));
  if (s.cursor == nullptr) {
    s.failed = true;
    return;
  }
  std::memset(s.cursor, 0, kHashRoom);
  std::uint32_t* cursor = s.cursor;
  eachwindow(s, s.kept, [cursor](std::uint32_t w) {
    std::uint32_t g = w >> 16;
    cursor[g] += cursor[g] < kBitmapWords;
  });
}

// Each group of the range: its size in slots (in start, for now), dense or
// not; and the slots of the whole range.
void sizetask(void* arg, int i) {
  Build& b = *static_cast<Build*>(arg);
  std::uint32_t sum = 0;
  for (std::uint32_t g = grouprange(i, b.count), to = grouprange(i + 1, b.count); g < to; ++g) {
    // Each share's windows of a list go after those of the shares before
    // it: its place in the list, from then on.
    std::uint32_t c = 0;
    for (int t = 0; t < b.count; ++t) c += std::exchange(b.shares[t].cursor[g], c);
    bool dense = c >= kBitmapWords;
    b.dense[g] = dense;
    std::uint32_t size = dense ? kBitmapWords : c;
    b.index->start[g] = size;
    sum += size;
  }
  b.shares[i].groups = sum;
}

// The share's windows into their groups: a list's entry, or a dense group's
// bit, which windows of other shares may set in the same word.
void placetask(void* arg, int i) {
  Build& b = *static_cast<Build*>(arg);
  HashShare& s = b.shares[i];
  const std::uint32_t* start = b.index->start;
  std::uint16_t* slots = b.index->slots;
  std::uint32_t* cursor = s.cursor;
  const unsigned char* dense = b.dense;
  eachwindow(s, s.kept, [=](std::uint32_t w) {
    std::uint32_t g = w >> 16;
    std::uint32_t low = w & 0xFFFF;
    if (dense[g])
      std::atomic_ref<std::uint16_t>(slots[start[g] + (low >> 4)])
          .fetch_or(static_cast<std::uint16_t>(1u << (low & 15)), std::memory_order_relaxed);
    else
      slots[start[g] + cursor[g]++] = static_cast<std::uint16_t>(low);
  });
}

// Where each group of the range starts; and zeroes the i-th part of the
// slots, so that each worker takes the page faults of a part of its own
// (placing windows, every worker writes all over the slots); the parts meet
// at 2 MiB boundaries, so that no two workers fault in the same huge page.
void offsettask(void* arg, int i) {
  Build& b = *static_cast<Build*>(arg);
  std::uint32_t running = b.shares[i].groups;
  for (std::uint32_t g = grouprange(i, b.count), to = grouprange(i + 1, b.count); g < to; ++g)
    running += std::exchange(b.index->start[g], running);
  auto* base = reinterpret_cast<unsigned char*>(b.index->slots);
  std::size_t size = std::size_t{b.index->start[65536]} * sizeof(std::uint16_t);
  auto at = [&](int k) -> std::size_t {
    if (k == b.count) return size;
    std::size_t part = static_cast<std::size_t>(std::uint64_t{size} * static_cast<unsigned>(k) /
                                                static_cast<unsigned>(b.count));
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    std::uintptr_t edge =
        (reinterpret_cast<std::uintptr_t>(base) + part + kHuge - 1) & ~(kHuge - 1);
    std::size_t offset = edge - reinterpret_cast<std::uintptr_t>(base);
    return offset < size ? offset : size;
  };
  std::size_t from = i == 0 ? 0 : at(i), to = at(i + 1);
  if (from < to) std::memset(base + from, 0, to - from);
}

// Sorts the lists of a range of groups that holds about as many slots as
// every other worker's.
void sorttask(void* arg, int i) {
  Build& b = *static_cast<Build*>(arg);
  // The share is placed: its blocks go back first, while the other workers
  // sort.
  hashsharefree(b.shares[i]);
  const std::uint32_t* start = b.index->start;
  std::uint32_t total = start[65536];
  auto firstat = [&](int k) {
    std::uint32_t slot = static_cast<std::uint32_t>(
        std::uint64_t{total} * static_cast<unsigned>(k) / static_cast<unsigned>(b.count));
    return static_cast<std::uint32_t>(std::lower_bound(start, start + 65536, slot) - start);
  };
  for (std::uint32_t g = firstat(i), to = firstat(i + 1); g < to; ++g) {
    std::uint32_t n = start[g + 1] - start[g];
    if (n > kWholeList && n < kBitmapWords) sortgroup(b.index->slots + start[g], n);
  }
}

bool anyfailed(const HashShare* shares, int count) {
  for (int t = 0; t < count; ++t)
    if (shares[t].failed) return true;
  return false;
}

void freeshares(HashShare* shares, int count) {
  for (int t = 0; t < count; ++t) hashsharefree(shares[t]);
}

}  // namespace

bool hashindexbuild(HashIndex& index, HashShare* shares, int count, const HashRunner& runner) {
  hashindexfree(index);
  // The text ends in the first piece that holds a zero byte: a share keeps
  // the windows of the pieces up to that one.
  std::size_t end = SIZE_MAX;
  for (int t = 0; t < count; ++t) end = std::min(end, shares[t].end);
  std::size_t total = 0;
  for (int t = 0; t < count; ++t) {
    HashShare& s = shares[t];
    s.kept = HashMark{};
    for (std::size_t m = 0; m < s.markCount && s.marks[m].piece <= end; ++m) s.kept = s.marks[m];
    total += s.kept.windows;
  }
  if (anyfailed(shares, count)) {
    freeshares(shares, count);
    return false;
  }
  if (total < kFewWindows) {
    // Too few for the work to be worth splitting: one list, built as on one
    // thread.
    HashWindows all;
    all.values =
        static_cast<std::uint32_t*>(std::malloc((total ? total : 1) * sizeof(std::uint32_t)));
    bool ok = all.values != nullptr;
    for (int t = 0; ok && t < count; ++t)
      eachwindow(shares[t], shares[t].kept,
                 [&all](std::uint32_t w) { all.values[all.count++] = w; });
    freeshares(shares, count);
    if (!ok) return false;
    return hashindexbuild(index, all);
  }
  Build b{&index, shares, count, nullptr};
  index.start = static_cast<std::uint32_t*>(std::malloc(65537 * sizeof(std::uint32_t)));
  b.dense = static_cast<unsigned char*>(std::malloc(65536));
  bool ok = index.start != nullptr && b.dense != nullptr;
  if (ok) {
    runner.run(runner.self, counttask, &b);
    ok = !anyfailed(shares, count);
  }
  if (ok) {
    runner.run(runner.self, sizetask, &b);
    // At most 65536 groups of at most kBitmapWords slots: every offset fits
    // in 32 bits.
    std::uint32_t running = 0;
    for (int t = 0; t < count; ++t) running += std::exchange(shares[t].groups, running);
    index.start[65536] = running;
    index.slots =
        static_cast<std::uint16_t*>(std::malloc((running ? running : 1) * sizeof(std::uint16_t)));
    ok = index.slots != nullptr;
    // Huge pages where each worker's part holds some: a worker that faults
    // one in writes all of it, while the others wait for it; below that,
    // every worker faulting small pages of its own part is quicker.
    std::size_t size = std::size_t{running} * sizeof(std::uint16_t);
    if (ok && shares[0].advise != nullptr && size / static_cast<unsigned>(count) >= kAdviseFrom)
      shares[0].advise(index.slots, size);
  }
  if (ok) {
    runner.run(runner.self, offsettask, &b);
    runner.run(runner.self, placetask, &b);
    runner.run(runner.self, sorttask, &b);
  }
  std::free(b.dense);
  freeshares(shares, count);
  if (!ok) hashindexfree(index);
  return ok;
}

int hashindexfind(const HashIndex& index, std::uint32_t crc) {
  if (index.start == nullptr) return 0;
  std::uint32_t g = crc >> 16;
  std::uint32_t low = crc & 0xFFFF;
  const std::uint16_t* group = index.slots + index.start[g];
  std::uint32_t n = index.start[g + 1] - index.start[g];
  if (n == kBitmapWords) return (group[low >> 4] >> (low & 15)) & 1;
  // A short list is unsorted (see hashindexbuild): every entry compared.
  if (n <= kWholeList) return hasvalue(group, n, static_cast<std::uint16_t>(low));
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
