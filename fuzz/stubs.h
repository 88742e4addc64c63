// What the fuzz targets link in place of the run control: error() and the
// closing pause end the call by throwing, so a target sees every way a
// function under test ends the run, and the next input runs in the same
// process.
#pragma once

#include <string>

struct RunEnded {
  std::string message;
};
struct HelpShown {};

// Everything written to the console since the last call.
std::string takeconsole();
