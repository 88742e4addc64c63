// The checksums of the run: the CRC-32 of a ROM file after its header, and
// the hash list the checksums are looked up in. The kernels behind
// Crc32_ComputeBuf are in checksum/crc32.h.
#pragma once

#include <cstddef>

#include "run/state.h"

struct HashIndex;

// The run's one read buffer: the hash file streams through it, then every
// ROM file the main thread reads.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
extern unsigned char blockBuffer[kBlockSize];
// ROM files are read in pieces of this size: small enough that a piece is
// still in the core's own cache when the CRC reads it after the copy out of
// the page cache (a 1 MiB piece per reader thread is not, with several
// readers to a core), large enough that the read calls cost little.
constexpr std::size_t kRomPiece = std::size_t{128} << 10;
static_assert(kRomPiece <= kBlockSize);

// ---- ROM files (romcrc.cpp) ----
// Reads and checksums a ROM file through the run's buffer, in the openFile
// slot; a failure ends the run through error().
unsigned int romcrc(const char* romPath);
void Crc32_ComputeFile(int file, unsigned int* crc);
// The same for the reader threads, which never end the run: the checksum of
// the open file of size bytes as it was opened (-1: not known) read through
// buf in pieces of piece bytes (at most kBlockSize), or of the file at
// romPath opened, read and closed, with the time the open took in
// openMicros. Return null, or the failure's message for the run to report
// when it reaches the file. romcrcread opens as platopenahead does: a
// symbolic link, or the file busy names, is not read and *atTurn is set,
// for the run to read it itself when it reaches it.
const char* romchecksum(int file, long long size, unsigned char* buf, std::size_t piece,
                        unsigned int* crc);
const char* romcrcread(const char* romPath, const PlatFileId& busy, unsigned char* buf,
                       std::size_t piece, unsigned int* crc, bool* atTurn, long long* openMicros);

// ---- The CRC-32 (crc32.cpp) ----
// CRC-32/ISO-HDLC of len bytes, chained: crc is the CRC so far, 0 to start.
unsigned int Crc32_ComputeBuf(unsigned int crc, const void* buf, unsigned int len);

// ---- The hash list (hashlist.cpp) ----
// Locates the hash file (settings.hashName, or the first *.xml of startDir),
// then reads it and builds its index; a failure ends the run through error().
// The run does other work between the two halves; only the first changes
// the current directory.
void findhashlist(RunSettings& settings, const char* startDir);
void loadhashlist();
// How many workers read and index the hash file, the run's thread among
// them: 0 (the default) takes one for each core this process may use and
// for each 2 MiB of the file; 1 works on the run's thread alone. Test
// builds of the program set it before the run (tests/support/hookmain.cpp);
// the shipped program never does.
extern int hashWorkersWanted;
// The workers for a hash file of size bytes.
int hashworkercount(long long size);
// Reads the open hash file, size bytes as it was opened, and builds its
// index on `workers` threads, the calling one among them: in pieces of
// `piece` bytes (at most kBlockSize - 7) that each worker scans as it reads
// them, then the steps of the build split among the same workers. One
// worker streams the file through the run's read buffer and builds on the
// calling thread. Returns null, or the message the run ends with (the index
// is empty then). Ends nothing itself.
const char* hashlistread(int file, std::size_t size, int workers, std::size_t piece,
                         HashIndex& index);
// Whether crc is listed in the hash file.
int validate(unsigned crc);
// Releases the hash list's index (also halfway through loading).
void releasehashlist();
