// Every CRC kernel against the bitwise definition: any bytes, any starting
// offset, any split of the bytes into chained pieces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/crc32.h"

namespace {

// Runs one kernel by number; -1 is the dispatched Crc32_ComputeBuf.
std::uint32_t compute(int kernel, std::uint32_t crc, const void* buf, std::size_t len) {
  if (kernel < 0) return Crc32_ComputeBuf(crc, buf, static_cast<unsigned int>(len));
  return crc32kernelcompute(kernel, crc, buf, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the buffer's alignment, the second how many split
  // points follow as 16-bit offsets; the rest is the data.
  std::size_t offset = data[0] % 64;
  std::size_t splits = data[1] % 8;
  std::size_t head = 2 + 2 * splits;
  if (size < head) return 0;
  std::vector<std::size_t> cuts;
  std::size_t length = size - head;
  for (std::size_t i = 0; i < splits; ++i) {
    std::size_t at = (static_cast<std::size_t>(data[2 + 2 * i]) << 8 | data[3 + 2 * i]);
    cuts.push_back(length == 0 ? 0 : at % (length + 1));
  }
  cuts.push_back(length);
  std::sort(cuts.begin(), cuts.end());

  // The data at the chosen offset inside an exact-size heap block.
  unsigned char* block = static_cast<unsigned char*>(std::malloc(offset + length + 1));
  unsigned char* buf = block + offset;
  std::memcpy(buf, data + head, length);

  const std::uint32_t want = crc32bitwise(0, buf, length);
  // Every kernel this processor runs, and the dispatched entry point.
  for (int k = -1; k < crc32kernelcount(); ++k) {
    if (k >= 0 && !crc32kernelusable(k)) continue;
    std::uint32_t crc = 0;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      crc = compute(k, crc, buf + from, cut - from);
      from = cut;
    }
    if (crc != want) std::abort();
    // A continuation from any value chains as the definition does.
    if (compute(k, want, buf, length) != crc32bitwise(want, buf, length)) std::abort();
  }
  std::free(block);
  return 0;
}
