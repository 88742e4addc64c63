// The run's state, which every part of the program shares: the settings
// record, the slots that error() releases, error() itself, the closing
// pause, the path helpers and the messages more than one part gives.
//
// The headers point downward: platform/platform.h, then this one, then
// checksum/checksum.h and mismatch/mismatch.h, then the run's own
// (run/run.h, run/readahead.h). Nothing below run/ includes a run/ header
// but this one.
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

// ---- The slots: what error() releases. Empty is -1 / null. ----
extern int logFile;       // the log, KORVATEN.LOG
extern int openFile;      // the one open data stream (hash file, then each ROM)
extern PlatDir* openDir;  // the one open directory enumeration
// (and the hash list, which releasehashlist() frees)

// Closes what a slot holds: the slot is emptied first, so an error() that
// the failed close leads to never closes it again. Returns what platclose or
// platclosedir returned (0 on success).
inline int closeslot(int& slot) {
  int fd = slot;
  slot = -1;
  return platclose(fd);
}
inline int closeslot(PlatDir*& slot) {
  PlatDir* dir = slot;
  slot = nullptr;
  return platclosedir(dir);
}

// Writes "Error: <message>\n\n" to console and log, releases the slots,
// waits for a key and ends the process with exit status 1. Defined in
// run/run.cpp, which knows everything a run holds.
[[noreturn]] void error(const char* message);
// Shows the closing prompt and waits for one key.
void pressanykey();
// A line of its own, text ending in "\n", on the console and in the log:
// what the run did about the leftovers of an interrupted run (defined in
// run/run.cpp). A failed write to the log ends the run.
void lognote(const char* text);

// Writes name as the report shows it into shown (size bytes): control bytes
// (below 0x20, and 0x7F) as "\n", "\r", "\t" or "\x1B", every other byte as
// it is, so each file keeps to one line. Four times the name's length, plus
// one, always holds it; a name that does not fit ends the run through error
// (run/shownname.cpp).
void shownname(const char* name, char* shown, std::size_t size);
// Whether a directory entry's name is that of a ROM file: its last "."
// followed by n, e and s in any case.
int isromname(const char* name);

// Copies src into dst (size dst bytes), or ends the run with the too-long
// message: nothing is cut and nothing written past dst.
void pathcopy(char* dst, std::size_t size, const char* src);
// Appends src to the string in dst in the same way.
void pathappend(char* dst, std::size_t size, const char* src);

// Messages of this program's own for values and paths that do not fit.
extern const char* const kTooLongValue;
extern const char* const kTooLongPath;
// The working directory's enumeration failed part-way (both passes).
extern const char* const kReadDirFailed;
