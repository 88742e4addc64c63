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
// of its windows as a list (duplicates kept; sorted once it is longer than a
// cache line, 32 entries, which a lookup compares whole), or, once it holds
// more than kDenseLimit of them, as a bitmap; a group's size in slots tells
// which.
// A lookup reads one offset pair and then a few neighbouring cache lines of
// one group, whatever the size of the hash file.
//
// Memory: 256 KiB of offsets, 2 bytes a window in the lists and at most
// 8 KiB a dense group. The build also holds the windows themselves (4 bytes
// each), so the peak is about 6 bytes a window. DATs hold one window for
// every 3.5 to 5 bytes of text (crc, md5 and sha1 in hex), so loading one
// peaks at 1.2 to 1.7 times its size: 250 to 266 MiB resident for the
// generated 200 MB DATs of the benchmarks.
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
// Whether the checksum's eight digits occur in the indexed text.
int hashindexfind(const HashIndex& index, std::uint32_t crc);
void hashindexfree(HashIndex& index);

// The same answer by a plain search of the text; the reference for tests.
int hashsearch(const char* text, std::uint32_t crc);
