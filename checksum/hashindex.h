// An index of every run of eight hexadecimal digits in a text, so that
// looking up a checksum reads a few cache lines whatever the size of the hash
// file.
// The text may arrive in pieces of any size: the hash file is streamed
// through the run's one read buffer and never held whole in memory; what the
// index costs is told below.
#pragma once

#include <cstddef>
#include <cstdint>

// A dense group's bitmap: one bit for each of the 65536 lower halves, in
// 16-bit words like the list entries.
constexpr std::uint32_t kBitmapWords = 65536 / 16;
// The longest list a group keeps: one entry more takes as much room as the
// bitmap, so the group becomes one.
constexpr std::uint32_t kDenseLimit = kBitmapWords - 1;

// Windows are grouped by their upper 16 bits. A group keeps the lower 16 bits
// of its windows as a list (duplicates kept; sorted once it is longer than
// four cache lines, 128 entries, which a lookup compares whole), or, once it
// holds more than kDenseLimit of them, as a bitmap; a group's size in slots
// tells which.
// A lookup reads one offset pair and then a few neighbouring cache lines of
// one group, whatever the size of the hash file.
//
// Memory: 256 KiB of offsets, 2 bytes a window in the lists and at most
// 8 KiB a dense group. The build on one thread also holds the windows
// themselves (4 bytes each), so its peak is about 6 bytes a window. DATs
// hold one window for every 3.5 to 5 bytes of text (crc, md5 and sha1 in
// hex), so loading one on one thread peaks at 1.2 to 1.7 times its size.
// The build on several threads holds the windows packed (see below).
struct HashIndex {
  std::uint32_t* start = nullptr;  // 65537 offsets into slots
  std::uint16_t* slots = nullptr;
};

// The windows of a text read so far, and where the scan stands: the digits of
// the current run of hex digits, so a window may span two pieces.
struct HashWindows {
  std::uint32_t* values = nullptr;  // every window, in text order
  std::size_t count = 0;
  std::size_t capacity = 0;
  std::uint32_t last = 0;  // the last eight digits of the current run
  unsigned run = 0;        // length of the current run, counted up to 8
  bool ended = false;      // a zero byte was met: the text ends there
  bool failed = false;     // memory ran out
  // Told of each large block (the windows as they grow, the index's lists)
  // before it is written, with its size in bytes; none when null.
  void (*advise)(void* block, std::size_t size) = nullptr;
};

// Scans the next n bytes of the text. Hex letters count in either case. The
// text ends at its first zero byte: nothing from there on is scanned.
void hashwindowsadd(HashWindows& windows, const unsigned char* bytes, std::size_t n);
void hashwindowsfree(HashWindows& windows);

// Builds the index of the windows collected and releases them; false when
// memory runs out (the windows are released then too).
bool hashindexbuild(HashIndex& index, HashWindows& windows);
// The same for a whole text held in memory, up to its first zero byte.
bool hashindexbuild(HashIndex& index, const char* text);

// ---- Building on several threads ----
// A large text is read in pieces, one after another, by several workers at
// once: each scans the pieces it reads into a share of its own, and the
// same workers then build the index from the shares, each step split among
// them. The index answers as the one built on one thread; only the order
// within a list a lookup compares whole may differ.
//
// Memory: a share holds the windows as the runs of digits they come from,
// two digits to a byte, a run of exactly eight digits (one window) as its
// 4-byte value: in a DAT's md5 and sha1 a window costs some 0.65 bytes, its
// crc 4; in a text of hex digits alone half a byte. The build adds the
// index's 2 bytes a window and, for each worker, its counts (in the buffer
// it read in): about 3 bytes a window at the peak for a DAT, and never more
// than the 6 of the build on one thread.

// How many bytes of the text before a piece its scan needs to see the
// windows that end in it: a window's first seven digits.
constexpr std::size_t kHashPrime = 7;

// Where a text read in pieces stands: the pieces taken so far, the text's
// last bytes before the next one, and the first piece known to hold a zero
// byte. Kept by whatever reads the pieces, one reader at a time.
struct HashStream {
  std::size_t pieces = 0;
  unsigned char tail[kHashPrime] = {};
  std::size_t tailLength = 0;
  std::size_t end = SIZE_MAX;
};

// Takes the piece of n bytes (n > 0) just read to buffer + kHashPrime:
// writes the text's last bytes before it just in front of it, sets *prime
// to how many (kHashPrime but at the start of the text) and returns the
// piece's number. The pieces are taken in text order.
std::size_t hashstreamtake(HashStream& stream, unsigned char* buffer, std::size_t n,
                           std::size_t* prime);

// The room a share's counts take in the build.
constexpr std::size_t kHashRoom = 65536 * sizeof(std::uint32_t);

// What a share held after one of its pieces.
struct HashMark {
  std::size_t piece;
  std::size_t singles;
  std::size_t bytes;
  std::size_t windows;
};

// One worker's share: the windows of the pieces it scanned. A run of eight
// digits is kept as its value (singles); a longer run as a record in bytes:
// a byte, the count of digits less 9, then the digits two to a byte, the
// first in the high half. A run of more than 264 digits is cut into records
// that overlap by seven digits, so that each window is in one of them.
struct HashShare {
  std::uint32_t* singles = nullptr;
  std::size_t singleCount = 0;
  std::size_t singleCapacity = 0;
  unsigned char* bytes = nullptr;
  std::size_t byteCount = 0;
  std::size_t byteCapacity = 0;
  std::size_t windows = 0;
  HashMark* marks = nullptr;  // after each piece, in the order scanned
  std::size_t markCount = 0;
  std::size_t markCapacity = 0;
  std::size_t end = SIZE_MAX;  // the first piece it scanned that holds a zero byte
  bool failed = false;         // memory ran out
  // Told of the index's lists before they are written, when they are large
  // (as HashWindows::advise); the first share's is asked.
  void (*advise)(void* block, std::size_t size) = nullptr;
  // Memory of kHashRoom bytes or more that the build may use for its counts,
  // its owner's (the buffer its worker read in, once the text is read), or
  // null: the build then allocates its own.
  void* room = nullptr;
  // The build's: what it keeps (the pieces up to the end of the text), the
  // count (then the next place) of each group among them, and the slots of
  // its range of groups (then where that range starts).
  HashMark kept = {};
  std::uint32_t* cursor = nullptr;
  std::uint32_t groups = 0;
};

// Scans piece number `piece`, given as hashstreamtake left it: its prime
// bytes, then its own n bytes, from bytes on. Pieces a share scans come in
// increasing order. True when the piece holds a zero byte: the text ends
// there (whoever reads tells the stream, so that later pieces are skipped).
bool hashsharescan(HashShare& share, std::size_t piece, const unsigned char* bytes,
                   std::size_t prime, std::size_t n);
void hashsharefree(HashShare& share);

// Runs task(arg, i) for every share i, 0 to the count of shares, all at
// once, and returns when every one has returned.
struct HashRunner {
  void (*run)(void* self, void (*task)(void* arg, int i), void* arg);
  void* self;
};

// Builds the index of the shares' windows, the steps of the build split
// among count workers, and releases the shares; false when memory runs out
// (or a share ran out of it while scanning; the shares are released then
// too).
bool hashindexbuild(HashIndex& index, HashShare* shares, int count, const HashRunner& runner);

// Whether the checksum's eight digits occur in the indexed text.
int hashindexfind(const HashIndex& index, std::uint32_t crc);
void hashindexfree(HashIndex& index);

// The same answer by a plain search of the text; the reference for tests.
int hashsearch(const char* text, std::uint32_t crc);
