// Shared declarations of the checker: the settings record, the run state,
// the run paths and the functions each part of the program offers.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The settings of one run, filled from the command line.
struct RunSettings {
  char workDir[kPathSize];
  char moveDir[kPathSize];
  char renameMask[kPathSize];
  char hashName[kPathSize];
  int haveWorkDir;
  int haveMoveDir;
  int haveRenameMask;
  int haveHashName;
};

// ---- Run state: what error() releases. Empty is -1 / null. ----
extern int logFile;       // the log, KORVATEN.LOG
extern int openFile;      // the one open data stream (hash file, then each ROM)
extern PlatDir* openDir;  // the one open directory enumeration
// (and the hash list, which releasehashlist() frees)

// ---- Run control ----
// The whole validation run; main() hands its arguments over and returns this.
int korvatenrun(int argc, char** argv);
// Writes "Error: <message>\n\n" to console and log, releases the run state,
// waits for a key and ends the process with exit status 1.
[[noreturn]] void error(const char* message);
// Shows the closing prompt and waits for one key.
void pressanykey();
// Reads the arguments into settings; on "-?" shows the help and exits 0.
void readoptions(int argc, char* argv[], RunSettings& settings);
void printhelp();
// Whether a directory entry's name is that of a ROM file.
int isromname(const char* name);
// Writes name as the report shows it into shown (size bytes): control bytes
// (below 0x20, and 0x7F) as "\n", "\r", "\t" or "\x1B", every other byte as
// it is, so each file keeps to one line. Four times the name's length, plus
// one, always holds it; a name that does not fit ends the run through error.
void shownname(const char* name, char* shown, std::size_t size);

// Copies src into dst (size dst bytes), or ends the run with the too-long
// message: nothing is cut and nothing written past dst.
void pathcopy(char* dst, std::size_t size, const char* src);
// Appends src to the string in dst in the same way.
void pathappend(char* dst, std::size_t size, const char* src);

// Messages of this program's own for values and paths that do not fit.
extern const char* const kTooLongValue;
extern const char* const kTooLongPath;

// ---- Checksums ----
// The run's one read buffer: the hash file streams through it, then every
// ROM file. A 1 MiB read takes most ROM files whole.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
extern unsigned char blockBuffer[kBlockSize];
// Reads and checksums a ROM file through the run's buffer; a failure ends the
// run through error().
unsigned int romcrc(const char* romPath);
void Crc32_ComputeFile(int file, unsigned int* crc);
// The same for the reader threads, which never end the run: the checksum of
// the open file read through buf (kBlockSize bytes), or of the file at
// romPath opened, read and closed. Return null, or the failure's message for
// the run to report when it reaches the file.
const char* romchecksum(int file, unsigned char* buf, unsigned int* crc);
const char* romcrcread(const char* romPath, unsigned char* buf, unsigned int* crc);
unsigned int Crc32_ComputeBuf(unsigned int crc, const void* buf, unsigned int len);

// ---- Reading ahead ----
// How many reader threads check files ahead of the run: -1 (the default)
// takes the count from the cores this process may use; 0 reads every file on
// the main thread. Test builds of the program set it before the run (see
// tests/support/hookmain.cpp); the shipped program never does.
extern int readersWanted;
// The reader count for a run that may use this many cores.
int readercount(int cores);
// Prepares the validation pass over dir (rewound; workDir ends in the
// separator), starting the readers when the run has more than one file.
void readaheadstart(PlatDir* dir, const char* workDir, int romTotal);
// The next ROM file of the enumeration that this run has not renamed or moved
// into the working directory: its name (valid until the next call), its path
// in romPath and its checksum in crc. A failure met reading it ends the run
// here, in the enumeration's order. Null at the end of the enumeration.
const char* readaheadnext(char* romPath, unsigned int* crc);
// Stops and releases the readers; error() and the end of the run call it.
void readaheadstop();

// ---- Hash list ----
void loadhashlist(RunSettings& settings, const char* startDir);
int validate(unsigned crc);
// Releases the hash list's index (also halfway through loading).
void releasehashlist();

// ---- Mis-matched ROM handling ----
void applymask(const char* mask, const char* entryName, char* newName);
void disposemismatch(RunSettings& settings, const char* entryName, char* romPath);
// Whether name is a file this run renamed or moved into the working
// directory, so the validation pass does not take it for a new entry.
int wasdisposedhere(const char* name);
// Forgets those names at the end of the run.
void forgetdisposed();
