// The checksum of a ROM file: the CRC-32 of every byte after its 16-byte
// iNES header.
#include "checksum/checksum.h"

// Large reads run at page-cache speed; the buffer is static, so it is the
// same memory for the hash file and every ROM file the main thread reads,
// and memory stays flat in the size and the number of files.
alignas(64) unsigned char blockBuffer[kBlockSize];

const char* const kRomOpenFailed = "Could not open the .NES file.";
const char* const kRomCloseFailed = "Could not close the .NES file.";

namespace {

constexpr std::size_t kHeaderSize = 16;
const char kHeaderFailed[] = "Could not strip off the iNES header.";
const char kReadFailed[] = "Could not read the .NES file.";

static_assert(kRomPiece <= 0xFFFFFFFFu, "a piece must fit the CRC's unsigned length");

// Feeds buf[0..n) to the CRC; n is at most kRomPiece, so it fits the
// unsigned length in one call.
void feed(unsigned int* crc, const unsigned char* buf, std::size_t n) {
  if (n > 0) *crc = Crc32_ComputeBuf(*crc, buf, static_cast<unsigned int>(n));
}

}  // namespace

const char* romchecksum(int file, unsigned char* buf, unsigned int* crc) {
  // The header: read until 16 bytes are in, or the file ends.
  std::size_t have = 0;
  bool failed = false;
  while (have < kHeaderSize) {
    long long got = platread(file, buf + have, kRomPiece - have);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have == 0) return kHeaderFailed;
  *crc = 0;
  if (failed) return kReadFailed;
  // Whatever came with the header read is the first data.
  if (have > kHeaderSize) feed(crc, buf + kHeaderSize, have - kHeaderSize);
  if (have < kHeaderSize) {
    // The file ended inside the header: nothing to checksum, but a read
    // error must still not pass as the end of the file.
    return nullptr;
  }
  for (;;) {
    long long got = platread(file, buf, kRomPiece);
    if (got < 0) return kReadFailed;
    if (got == 0) return nullptr;
    feed(crc, buf, static_cast<std::size_t>(got));
  }
}

const char* romcrcread(const char* romPath, const PlatFileId& busy, unsigned char* buf,
                       unsigned int* crc, bool* atTurn) {
  *crc = 0;
  int file = platopenahead(romPath, busy);
  *atTurn = file == -2;
  if (*atTurn) return nullptr;
  if (file < 0) return kRomOpenFailed;
  const char* failure = romchecksum(file, buf, crc);
  if (failure != nullptr) {
    // The read failed: that is what the run reports, whatever the close says.
    platclose(file);
    return failure;
  }
  if (platclose(file) != 0) return kRomCloseFailed;
  return nullptr;
}

void Crc32_ComputeFile(int file, unsigned int* crc) {
  const char* failure = romchecksum(file, blockBuffer, crc);
  if (failure != nullptr) error(failure);
}

unsigned int romcrc(const char* romPath) {
  openFile = platopenregular(romPath);
  if (openFile < 0) {
    openFile = -1;
    error(kRomOpenFailed);
  }
  unsigned int checksum = 0;
  Crc32_ComputeFile(openFile, &checksum);
  if (closeslot(openFile) != 0) error(kRomCloseFailed);
  return checksum;
}
