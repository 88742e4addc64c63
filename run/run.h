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
