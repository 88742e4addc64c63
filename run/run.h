// The run itself: the command line, the names the report shows and the
// validation run that main() hands its arguments to.
#pragma once

#include <cstddef>

#include "run/state.h"

// The whole validation run; main() hands its arguments over and returns this.
int korvatenrun(int argc, char** argv);
// Reads the arguments into settings; on "-?" shows the help and exits 0
// (options.cpp).
void readoptions(int argc, char* argv[], RunSettings& settings);
void printhelp();
// Writes out the whole lines a redirected console holds back (run.cpp
// gathers them for one write); before the run waits.
void consoleflush();
// Whether a directory entry's name is that of a ROM file.
int isromname(const char* name);
// Writes name as the report shows it into shown (size bytes): control bytes
// (below 0x20, and 0x7F) as "\n", "\r", "\t" or "\x1B", every other byte as
// it is, so each file keeps to one line. Four times the name's length, plus
// one, always holds it; a name that does not fit ends the run through error
// (shownname.cpp).
void shownname(const char* name, char* shown, std::size_t size);
