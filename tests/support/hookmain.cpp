// korvaten-hooks: the program as shipped, plus the settings that tests and
// benchmarks force and that no user sets. It is built with the tests only;
// the shipped program takes its settings from the command line alone.
//
//   KORVATEN_CRC_KERNEL  the CRC-32 kernel to use ("portable", "pclmul", ...)
//   KORVATEN_READERS     reader threads: 0 reads on the main thread, n > 0
//                        starts n readers (for a run of two files or more)
#include <cstdlib>

#include "checksum/crc32.h"
#include "run/readahead.h"
#include "run/run.h"

int main(int argc, char** argv) {
  const char* kernel = std::getenv("KORVATEN_CRC_KERNEL");
  if (kernel != nullptr && *kernel != '\0') crcKernelWanted = kernel;
  const char* readers = std::getenv("KORVATEN_READERS");
  if (readers != nullptr && *readers != '\0') readersWanted = std::atoi(readers);
  return korvatenrun(argc, argv);
}
