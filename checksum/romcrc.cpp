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

// The size of the file in openFile as romcrc opened it, -1 when not known.
long long openSize = -1;

static_assert(kBlockSize <= 0xFFFFFFFFu, "a piece must fit the CRC's unsigned length");

// Feeds buf[0..n) to the CRC; n is at most a piece, so it fits the
// unsigned length in one call.
void feed(unsigned int* crc, const unsigned char* buf, std::size_t n) {
  if (n > 0) *crc = Crc32_ComputeBuf(*crc, buf, static_cast<unsigned int>(n));
}

// An open ROM file as it is read: its size when opened and what has come in.
struct RomRead {
  int file;
  long long size;
  long long total;
  bool ended;
};

// One read of up to n bytes: the count (0 at the end), or -1 on a read error.
// A read that comes back short of n with every byte the open counted is at
// the end of the file, so the read that would only say so is not made: a
// regular file reads short only at its end, and a byte written after that
// read would be missed as much by a further read that came first. A short
// read before the counted size (a signal, a share) reads on as before.
long long readpiece(RomRead& rom, unsigned char* buf, std::size_t n) {
  if (rom.ended) return 0;
  long long got = platread(rom.file, buf, n);
  if (got <= 0) return got;
  rom.total += got;
  if (static_cast<std::size_t>(got) < n && rom.total == rom.size) rom.ended = true;
  return got;
}

}  // namespace

const char* romchecksum(int file, long long size, unsigned char* buf, std::size_t piece,
                        unsigned int* crc) {
  RomRead rom = {file, size, 0, false};
  // The header: read until 16 bytes are in, or the file ends.
  std::size_t have = 0;
  bool failed = false;
  while (have < kHeaderSize) {
    long long got = readpiece(rom, buf + have, piece - have);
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
    long long got = readpiece(rom, buf, piece);
    if (got < 0) return kReadFailed;
    if (got == 0) return nullptr;
    feed(crc, buf, static_cast<std::size_t>(got));
  }
}

const char* romcrcread(const char* romPath, const PlatFileId& busy, unsigned char* buf,
                       std::size_t piece, unsigned int* crc, bool* atTurn, long long* openMicros) {
  *crc = 0;
  long long size = -1;
  long long started = platmicros();
  int file = platopenahead(romPath, busy, &size);
  *openMicros = platmicros() - started;
  *atTurn = file == -2;
  if (*atTurn) return nullptr;
  if (file < 0) return kRomOpenFailed;
  const char* failure = romchecksum(file, size, buf, piece, crc);
  if (failure != nullptr) {
    // The read failed: that is what the run reports, whatever the close says.
    platclose(file);
    return failure;
  }
  if (platclose(file) != 0) return kRomCloseFailed;
  return nullptr;
}

void Crc32_ComputeFile(int file, unsigned int* crc) {
  const char* failure = romchecksum(file, openSize, blockBuffer, kRomPiece, crc);
  if (failure != nullptr) error(failure);
}

unsigned int romcrc(const char* romPath) {
  openSize = -1;
  openFile = platopenregular(romPath, &openSize);
  if (openFile < 0) {
    openFile = -1;
    error(kRomOpenFailed);
  }
  unsigned int checksum = 0;
  Crc32_ComputeFile(openFile, &checksum);
  openSize = -1;
  if (closeslot(openFile) != 0) error(kRomCloseFailed);
  return checksum;
}
