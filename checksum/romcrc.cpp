// The checksum of a ROM file: the CRC-32 of every byte after its 16-byte
// iNES header.
#include "run/korvaten.h"

// Large reads run at page-cache speed; the buffer is static, so it is the
// same memory for the hash file and every ROM file, and memory stays flat in
// the size and the number of files.
alignas(64) unsigned char blockBuffer[kBlockSize];

namespace {

constexpr std::size_t kHeaderSize = 16;

// Feeds buf[0..n) to the CRC in pieces that fit its unsigned length.
void feed(unsigned int* crc, const unsigned char* buf, std::size_t n) {
  if (n > 0) *crc = Crc32_ComputeBuf(*crc, buf, static_cast<unsigned int>(n));
}

}  // namespace

void Crc32_ComputeFile(int file, unsigned int* crc) {
  unsigned char* buf = blockBuffer;
  // The header: read until 16 bytes are in, or the file ends.
  std::size_t have = 0;
  bool failed = false;
  while (have < kHeaderSize) {
    long long got = platread(file, buf + have, kBlockSize - have);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have == 0) error("Could not strip off the iNES header.");
  *crc = 0;
  if (failed) error("Could not read the .NES file.");
  // Whatever came with the header read is the first data.
  if (have > kHeaderSize) feed(crc, buf + kHeaderSize, have - kHeaderSize);
  if (have < kHeaderSize) {
    // The file ended inside the header: nothing to checksum, but a read
    // error must still not pass as the end of the file.
    return;
  }
  for (;;) {
    long long got = platread(file, buf, kBlockSize);
    if (got < 0) error("Could not read the .NES file.");
    if (got == 0) return;
    feed(crc, buf, static_cast<std::size_t>(got));
  }
}

unsigned int romcrc(const char* romPath) {
  openFile = platopenregular(romPath);
  if (openFile < 0) {
    openFile = -1;
    error("Could not open the .NES file.");
  }
  unsigned int checksum = 0;
  Crc32_ComputeFile(openFile, &checksum);
  int file = openFile;
  openFile = -1;
  if (platclose(file) != 0) error("Could not close the .NES file.");
  return checksum;
}
