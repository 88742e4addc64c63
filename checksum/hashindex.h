// An index of every run of eight hexadecimal digits in a text, so that
// looking up a checksum costs the same whatever the size of the hash file.
#pragma once

#include <cstdint>

// Windows are grouped by their upper 16 bits. A group keeps the lower 16 bits
// of its windows in a plain list, or, once it holds more than kDenseLimit of
// them, as a bitmap of all 65536 values, so no lookup scans a long list.
struct HashIndex {
  std::uint32_t* start = nullptr;  // 65537 offsets into slots
  std::uint16_t* slots = nullptr;
  unsigned char* dense = nullptr;  // 65536 flags: group held as a bitmap
};

constexpr std::uint32_t kDenseLimit = 4096;

// Builds the index of text up to its first zero byte; false when memory runs
// out. Hex letters count in either case.
bool hashindexbuild(HashIndex& index, const char* text);
// Whether the checksum's eight digits occur in the indexed text.
int hashindexfind(const HashIndex& index, std::uint32_t crc);
void hashindexfree(HashIndex& index);

// The same answer by a plain search of the text; the reference for tests.
int hashsearch(const char* text, std::uint32_t crc);
