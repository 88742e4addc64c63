// korvaten-hooks: the program as shipped, plus the settings that tests and
// benchmarks force and that no user sets. It is built with the tests only;
// the shipped program takes its settings from the command line alone.
//
//   KORVATEN_CRC_KERNEL      the CRC-32 kernel to use ("portable", "pclmul", ...)
//   KORVATEN_READERS         reader threads: 0 reads on the main thread, n > 0
//                            starts n readers (for a run of two files or more)
//   KORVATEN_HASH_WORKERS    workers that read and index the hash file: 1 on
//                            the main thread alone, n > 1 on n threads
//                            whatever the file's size
//   KORVATEN_READERS_REPORT  a file that gets, as the process ends, the line
//                            "readers <n>, files read ahead <m>": the reader
//                            threads the run started and the files they read
#include <cstdio>
#include <cstdlib>

#include "checksum/checksum.h"
#include "checksum/crc32.h"
#include "run/readahead.h"
#include "run/run.h"

namespace {

const char* reportPath = nullptr;

// At exit, so that a run ended by error() reports too.
void reportreaders() {
  std::FILE* f = std::fopen(reportPath, "w");
  if (f == nullptr) return;
  std::fprintf(f, "readers %d, files read ahead %lld\n", readersStarted, filesReadAhead);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const char* kernel = std::getenv("KORVATEN_CRC_KERNEL");
  if (kernel != nullptr && *kernel != '\0') crcKernelWanted = kernel;
  const char* readers = std::getenv("KORVATEN_READERS");
  if (readers != nullptr && *readers != '\0') readersWanted = std::atoi(readers);
  const char* workers = std::getenv("KORVATEN_HASH_WORKERS");
  if (workers != nullptr && *workers != '\0') hashWorkersWanted = std::atoi(workers);
  reportPath = std::getenv("KORVATEN_READERS_REPORT");
  if (reportPath != nullptr && *reportPath != '\0') std::atexit(reportreaders);
  return korvatenrun(argc, argv);
}
