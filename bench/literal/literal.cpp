// The baseline for the benchmarks: the checker written the straightforward
// way, as a first version would have it. A 256-entry byte table, 8 KiB
// fread blocks into a buffer on the stack, the whole hash file in one
// malloc'ed string and one strstr of it per ROM file; stdio for console and
// log. Options: -w<dir> and -f<name> (the benchmarks need no others).
// It is kept as the yardstick korvaten is measured against, not as a product.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// These four are the clean-up slots of error(): whatever is non-null here gets released there.
// Code that closes one itself must set it back to null, or a later failure would close it twice.
FILE* logFile = nullptr;
FILE* openFile = nullptr;
DIR* openDir = nullptr;
char* hashText = nullptr;

void pressanykey() {
  std::printf("Press any key to continue...");
  // The prompt ends without a newline, so a line-buffered stdout would hold it back while
  // getchar() waits.
  std::fflush(stdout);
  (void)std::getchar();
  std::printf("\n\n");
}

// Callers rely on this never returning: they use the pointer or result they have just tested
// without a further branch.
[[noreturn]] void error(const char* message) {
  std::printf("Error: %s\n\n", message);
  if (logFile != nullptr) {
    std::fprintf(logFile, "Error: %s\r\n\r\n", message);
    std::fclose(logFile);
  }
  if (openFile != nullptr) std::fclose(openFile);
  if (openDir != nullptr) closedir(openDir);
  std::free(hashText);
  pressanykey();
  std::exit(1);
}

unsigned int Crc32_ComputeBuf(unsigned int crc, const void* buf, unsigned int len) {
  static const unsigned int crcTable[256] = {
#include "crctable.inc"
  };
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  // Inverting on entry undoes the inversion on return, so a result can be passed back in to
  // continue over the next block. A start value of 0 becomes the all-ones register.
  crc = ~crc;
  while (len-- > 0) crc = (crc >> 8) ^ crcTable[(crc ^ *p++) & 0xFF];
  return ~crc;
}

void Crc32_ComputeFile(FILE* file, unsigned int* crc) {
  unsigned char buf[8192];
  // Reading the 16 header bytes moves the file position past them, so they stay out of the
  // checksum. Only a read of nothing fails here; a file of 1 to 16 bytes passes and ends with CRC
  // 0.
  if (std::fread(buf, 1, 16, file) == 0) error("Could not strip off the iNES header.");
  *crc = 0;
  for (;;) {
    std::size_t got = std::fread(buf, 1, sizeof buf, file);
    // fread returns a short count for both an error and the end of the file, so the error flag is
    // tested before 0 is taken as the end.
    if (std::ferror(file)) error("Could not read the .NES file.");
    if (got == 0) break;
    *crc = Crc32_ComputeBuf(*crc, buf, static_cast<unsigned int>(got));
  }
}

unsigned int romcrc(const char* path) {
  openFile = std::fopen(path, "rb");
  if (openFile == nullptr) error("Could not open the .NES file.");
  unsigned int crc = 0;
  Crc32_ComputeFile(openFile, &crc);
  // The slot is emptied before fclose, because a failed fclose still ends the stream and error()
  // must not close it again.
  FILE* f = openFile;
  openFile = nullptr;
  if (std::fclose(f) != 0) error("Could not close the .NES file.");
  return crc;
}

void loadhashlist(const char* hashPath) {
  openFile = std::fopen(hashPath, "rb");
  if (openFile == nullptr) error("Could not open the hash file.");
  std::fseek(openFile, 0, SEEK_END);
  long size = std::ftell(openFile);
  std::fseek(openFile, 0, SEEK_SET);
  if (size < 0) error("Could not allocate enough memory to load the hash file.");
  // The extra byte holds the terminator that strstr in validate() needs.
  hashText = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (hashText == nullptr) error("Could not allocate enough memory to load the hash file.");
  std::size_t got = std::fread(hashText, 1, static_cast<std::size_t>(size), openFile);
  hashText[got] = '\0';
  if (std::ferror(openFile)) error("Could not read the hash file.");
  if (got == 0) error("Empty hash file.");
  FILE* f = openFile;
  openFile = nullptr;
  if (std::fclose(f) != 0) error("Could not close the hash file.");
}

int validate(unsigned crc) {
  char text[9];
  // Eight digits, zero-padded and upper case, plus the terminator fill the nine bytes: 0x1A2B
  // becomes 00001A2B. strstr compares case, so only upper-case digits in the hash file match.
  std::snprintf(text, sizeof text, "%08X", crc);
  return std::strstr(hashText, text) != nullptr;
}

int isromname(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  // OR with 0x20 folds ASCII capitals to lower case (N, 0x4E, becomes 0x6E). The && stops at the
  // first mismatch, so a name that ends early is not read past its terminator.
  return (dot[1] | 0x20) == 'n' && (dot[2] | 0x20) == 'e' && (dot[3] | 0x20) == 's';
}

void report(const char* text) {
  std::printf("%s", text);
  if (std::fprintf(logFile, "%s", text) < 0) error("Could not write to log file.");
}

}  // namespace

int main(int argc, char** argv) {
  static char workDir[4096] = ".";
  static char hashPath[4096];
  static char romPath[8192];
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-w", 2) == 0)
      std::snprintf(workDir, sizeof workDir, "%s", argv[i] + 2);
    if (std::strncmp(argv[i], "-f", 2) == 0)
      std::snprintf(hashPath, sizeof hashPath, "%s", argv[i] + 2);
  }
  // Opened before chdir, so the log lands in the directory the program was started from, whereas a
  // relative hash path is resolved in the working directory.
  logFile = std::fopen("KORVATEN.LOG", "a");
  if (logFile == nullptr) error("Could not open the log file.");
  if (std::fprintf(logFile, "Start of a new NES ROM CRC-32 validation check.\r\n") < 0)
    error("Could not write to log file.");
  if (chdir(workDir) != 0) error("Could not change to the working directory.");
  // One byte is held back for the slash appended next, which lets file names be joined on
  // directly.
  if (getcwd(workDir, sizeof workDir - 1) == nullptr) error("Could not get the working directory.");
  std::strcat(workDir, "/");
  loadhashlist(hashPath);

  openDir = opendir(workDir);
  if (openDir == nullptr) error("Could not open the working directory.");
  int romTotal = 0;
  // A first pass only counts, since each progress line needs the total; rewinddir then restarts
  // the same stream for the real pass.
  for (struct dirent* e; (e = readdir(openDir)) != nullptr;)
    if (isromname(e->d_name)) ++romTotal;
  if (romTotal < 1) error("There are no .NES files in the working directory.");
  rewinddir(openDir);
  int romCount = 0;
  char text[8192 + 64];
  for (struct dirent* e; (e = readdir(openDir)) != nullptr;) {
    if (!isromname(e->d_name)) continue;
    ++romCount;
    std::snprintf(romPath, sizeof romPath, "%s%s", workDir, e->d_name);
    unsigned int crc = romcrc(romPath);
    // Integer division rounds the percentage down: file 3 of 8 shows 37%.
    std::snprintf(text, sizeof text, "%5d / %5d (%3d%%) - ", romCount, romTotal,
                  romCount * 100 / romTotal);
    report(text);
    report(validate(crc) ? "FOUND\t" : "MISSING\t");
    std::snprintf(text, sizeof text, "0x%08lX %s\n", static_cast<unsigned long>(crc), e->d_name);
    report(text);
  }
  std::printf("\n");
  closedir(openDir);
  openDir = nullptr;
  std::fprintf(logFile, "\r\n\r\n\r\n");
  if (std::fclose(logFile) != 0) error("Could not close the log file.");
  logFile = nullptr;
  std::free(hashText);
  pressanykey();
  return 0;
}
