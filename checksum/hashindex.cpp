#include "checksum/hashindex.h"

#include <array>
#include <cstdlib>
#include <cstring>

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

// Calls visit(window) for every eight-digit window of the text.
template <typename Visit>
void forwindows(const char* text, Visit visit) {
  std::uint32_t value = 0;
  int run = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    int d = hexValue[*p];
    if (d < 0) {
      run = 0;
      continue;
    }
    value = (value << 4) | static_cast<std::uint32_t>(d);
    if (++run >= 8) visit(value);
  }
}

std::uint32_t groupsize(std::uint32_t count) { return count > kDenseLimit ? kDenseLimit : count; }

}  // namespace

bool hashindexbuild(HashIndex& index, const char* text) {
  hashindexfree(index);
  index.start = static_cast<std::uint32_t*>(std::calloc(65537, sizeof(std::uint32_t)));
  index.dense = static_cast<unsigned char*>(std::calloc(65536, 1));
  std::uint32_t* cursor = static_cast<std::uint32_t*>(std::calloc(65536, sizeof(std::uint32_t)));
  if (index.start == nullptr || index.dense == nullptr || cursor == nullptr) {
    std::free(cursor);
    return false;
  }
  // Count the windows of each group (a dense group stops counting), then
  // lay the groups out one after the other.
  forwindows(text, [&](std::uint32_t w) {
    std::uint32_t& c = cursor[w >> 16];
    if (c <= kDenseLimit) ++c;
  });
  std::uint32_t total = 0;
  for (std::uint32_t g = 0; g < 65536; ++g) {
    std::uint32_t c = cursor[g];
    index.dense[g] = c > kDenseLimit;
    index.start[g] = total;
    cursor[g] = total;
    total += groupsize(c);
  }
  index.start[65536] = total;
  index.slots = static_cast<std::uint16_t*>(std::calloc(total ? total : 1, sizeof(std::uint16_t)));
  if (index.slots == nullptr) {
    std::free(cursor);
    return false;
  }
  forwindows(text, [&](std::uint32_t w) {
    std::uint32_t g = w >> 16;
    std::uint32_t low = w & 0xFFFF;
    if (index.dense[g])
      index.slots[index.start[g] + (low >> 4)] |= static_cast<std::uint16_t>(1u << (low & 15));
    else
      index.slots[cursor[g]++] = static_cast<std::uint16_t>(low);
  });
  std::free(cursor);
  return true;
}

int hashindexfind(const HashIndex& index, std::uint32_t crc) {
  if (index.start == nullptr) return 0;
  std::uint32_t g = crc >> 16;
  std::uint32_t low = crc & 0xFFFF;
  const std::uint16_t* group = index.slots + index.start[g];
  if (index.dense[g]) return (group[low >> 4] >> (low & 15)) & 1;
  std::uint32_t n = index.start[g + 1] - index.start[g];
  for (std::uint32_t i = 0; i < n; ++i)
    if (group[i] == low) return 1;
  return 0;
}

void hashindexfree(HashIndex& index) {
  std::free(index.start);
  std::free(index.slots);
  std::free(index.dense);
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
