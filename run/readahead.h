// Reading ahead: reader threads check the next ROM files of the enumeration
// while the run reports the one before (readahead.cpp).
#pragma once

#include "platform/platform.h"

// How many reader threads check files ahead of the run: -1 (the default)
// takes the count from the cores this process may use; 0 reads every file on
// the main thread. Test builds of the program set it before the run (see
// tests/support/hookmain.cpp); the shipped program never does.
extern int readersWanted;
// What the readers of the run did: the threads started and the files they
// read. Only the test build of the program reports them.
extern int readersStarted;
extern long long filesReadAhead;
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
