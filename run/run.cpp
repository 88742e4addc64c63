// The validation run: set-up, the counting and validation passes, the report
// on console and log, the fatal-error exit and the closing pause.
#include "run/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "mismatch/mismatch.h"
#include "run/readahead.h"

namespace {

const char kLogName[] = "KORVATEN.LOG";
const char kLogWriteFailed[] = "Could not write to log file.";

// The log stores every "\n" as "\r\n": text as the log stores it into out,
// which holds twice size bytes. Returns the count.
std::size_t tologtext(const char* text, std::size_t size, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == '\n') out[n++] = '\r';
    out[n++] = text[i];
  }
  return n;
}

// Writes text to the log with one call, as the log stores it.
bool writelogtext(const char* text, std::size_t size) {
  char buf[2 * (kPathSize + 128)];
  char* big = nullptr;
  char* out = buf;
  if (2 * size > sizeof buf) {
    big = static_cast<char*>(std::malloc(2 * size));
    if (big == nullptr) return false;
    out = big;
  }
  bool ok = platwritelog(logFile, out, tologtext(text, size, out));
  std::free(big);
  return ok;
}

// The report line under way. Its pieces gather here and the log gets the
// line in one append at its end, so that runs appending to one log at once
// never mix pieces within a line and a run that ends leaves whole lines. A
// terminal shows each piece as it comes (the progress a user watches); a
// file or a pipe gets the line whole, as the log does. lineShown counts the
// bytes of the line the console has shown.
char line[4 * kPathSize + 256];
std::size_t lineSize = 0;
std::size_t lineShown = 0;
bool consoleTerminal = false;

// The line as the log stores it, finished, for a fatal signal to write
// while a mis-matched file is moved (platfatalline).
char finishedLine[2 * sizeof line];

// Whether the line under way is also with the fatal-signal handler, as
// finishedLine.
bool lineWithHandler = false;

// A console that is a file or a pipe gets whole lines, many in one write
// (as C's stdio buffers a redirected stdout): the lines wait here until
// kConsoleBatch bytes have gathered, the run is about to wait for a file or
// to rename or move one, or it ends. A terminal gets every piece at once.
constexpr std::size_t kConsoleBatch = 16384;
char consoleBatch[kConsoleBatch + sizeof line];
std::size_t consoleBatchSize = 0;

void consolebatch(const char* text, std::size_t size) {
  std::memcpy(consoleBatch + consoleBatchSize, text, size);
  consoleBatchSize += size;
  if (consoleBatchSize >= kConsoleBatch) consoleflush();
}

// Ends the line: the console gets what it has not shown, then the log the
// whole line, exactly once.
void endline() {
  consolebatch(line + lineShown, lineSize - lineShown);
  // The line of a file just renamed or moved is shown at once.
  if (lineWithHandler) consoleflush();
  bool ok = lineWithHandler ? platfatallinewrite() : writelogtext(line, lineSize);
  lineWithHandler = false;
  lineSize = lineShown = 0;
  if (!ok) error(kLogWriteFailed);
}

// One piece of the report, for console and log; a piece that ends in a line
// break ends the line.
void report(const char* text, std::size_t size) {
  // The pieces of one line are one entry's, which fit by construction.
  if (size > sizeof line - lineSize) error(kTooLongPath);
  std::memcpy(line + lineSize, text, size);
  lineSize += size;
  if (consoleTerminal) {
    platconsole(text, size);
    lineShown = lineSize;
  }
  if (size > 0 && text[size - 1] == '\n') endline();
}

void report(const char* text) { report(text, std::strlen(text)); }

void logonly(const char* text) {
  if (!writelogtext(text, std::strlen(text))) error(kLogWriteFailed);
}

// The current directory's absolute path into dst, or the end of the run with
// failure.
void getcwdinto(char* dst, const char* failure) {
  if (!platgetcwd(dst, kPathSize)) error(failure);
}

}  // namespace

void consoleflush() {
  if (consoleBatchSize == 0) return;
  platconsole(consoleBatch, consoleBatchSize);
  consoleBatchSize = 0;
}

int isromname(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  const char* want = "nes";
  for (int i = 0; i < 3; ++i) {
    char c = dot[1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return 0;
  }
  return 1;
}

void pressanykey() {
  static const char prompt[] = "Press any key to continue...";
  consoleflush();
  platconsole(prompt, sizeof prompt - 1);
  platwaitkey();
  platconsole("\n\n", 2);
}

void error(const char* message) {
  // A fatal signal from here on ends the run with the log as it stands.
  platfatallineclear();
  lineWithHandler = false;
  // The message is one of the program's fixed texts, so it fits. It ends
  // the line under way: the console gets what it has not shown of the line,
  // then the message; the log the line and the message in one append.
  char text[sizeof line + 512];
  std::memcpy(text, line, lineSize);
  int n = std::snprintf(text + lineSize, sizeof text - lineSize, "Error: %s\n\n", message);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof text - lineSize)
    n = static_cast<int>(sizeof text - lineSize - 1);
  std::size_t size = lineSize + static_cast<std::size_t>(n);
  std::size_t shown = lineShown;
  lineSize = lineShown = 0;
  // No reader reads on while the run ends.
  readaheadstop();
  consoleflush();
  platconsole(text + shown, size - shown);
  if (logFile >= 0) {
    writelogtext(text, size);
    closeslot(logFile);
  }
  if (openFile >= 0) closeslot(openFile);
  if (openDir != nullptr) closeslot(openDir);
  releasehashlist();
  pressanykey();
  std::exit(1);
}

int korvatenrun(int argc, char** argv) {
  static RunSettings settings;
  static char startDir[kPathSize];
  static char romPath[kPathSize];
  std::memset(&settings, 0, sizeof settings);
  platinit();
  consoleTerminal = platconsoleisterminal();

  // 1. The command line.
  readoptions(argc, argv, settings);

  // 2. The log, in the start directory.
  logFile = platopenlog(kLogName);
  if (logFile < 0) error("Could not open the log file.");
  // A log whose last line was cut short (a disk that filled, a build that
  // wrote lines in pieces) gets that line ended first: the header always
  // starts a line of its own.
  const int last = platlastbyte(kLogName);
  logonly(last >= 0 && last != '\n' ? "\nStart of a new NES ROM CRC-32 validation check.\n"
                                    : "Start of a new NES ROM CRC-32 validation check.\n");

  // 3. The start directory.
  getcwdinto(startDir, "Could not get the current working directory.");

  // 4, 5. The working directory, absolute and ending in the separator.
  if (!settings.haveWorkDir) pathcopy(settings.workDir, kPathSize, ".");
  if (platchdir(settings.workDir) == -1) error("Could not change to the working directory.");
  getcwdinto(settings.workDir, "Could not get the working directory.");
  const char separator[2] = {kSeparator, '\0'};
  pathappend(settings.workDir, kPathSize, separator);

  // 6. The move-to directory, created when missing.
  if (settings.haveMoveDir) {
    platmkdir(settings.moveDir);
    if (platchdir(settings.moveDir) == -1) error("Could not create the move-to directory.");
    getcwdinto(settings.moveDir, "Could not get the move-to directory.");
    pathappend(settings.moveDir, kPathSize, separator);
  }

  // 7. The hash list: where it is.
  findhashlist(settings, startDir);

  // 8-10. The working directory's enumeration (every path is absolute now)
  // and the counting pass, before the hash file is read: the readers read
  // ahead while the index is built. Whatever fails here is reported only
  // after the hash list has loaded, in the order of the steps.
  openDir = platopendir(settings.workDir);
  int romTotal = 0;
  bool countFailed = false;
  if (openDir != nullptr) {
    for (const char* name; (name = platreaddir(openDir)) != nullptr;)
      if (isromname(name)) ++romTotal;
    countFailed = platreaddirfailed(openDir);
    platrewinddir(openDir);
    if (romTotal >= 1 && !countFailed) readaheadstart(openDir, settings.workDir, romTotal);
  }

  // 7. The hash list: read and indexed.
  loadhashlist();

  if (openDir == nullptr) error("Could not open the working directory.");
  if (countFailed) error(kReadDirFailed);
  if (romTotal < 1) error("There are no .NES files in the working directory.");

  // 11, 12. Validation pass.
  int romCount = 0;
  unsigned int checksum = 0;
  // A file this run renamed or moved into the working directory is not a
  // new entry: it has been handled already, and readaheadnext passes it by.
  for (const char* name; (name = readaheadnext(romPath, &checksum)) != nullptr;) {
    ++romCount;
    char text[64];
    int percent = static_cast<int>(static_cast<long long>(romCount) * 100 / romTotal);
    int n = std::snprintf(text, sizeof text, "%5d / %5d (%3d%%) - ", romCount, romTotal, percent);
    report(text, static_cast<std::size_t>(n));
    // The result line, known before a move begins.
    static char shown[4 * kPathSize];
    shownname(name, shown, sizeof shown);
    char result[4 * kPathSize + 128];
    n = std::snprintf(result, sizeof result, "0x%08lX %s\n", static_cast<unsigned long>(checksum),
                      shown);
    bool fits = n >= 0 && static_cast<std::size_t>(n) < sizeof result;
    if (validate(checksum)) {
      report("FOUND\t");
    } else {
      report("MISSING\t");
      if (settings.haveRenameMask || settings.haveMoveDir) {
        // What the console holds goes out before a move, which may take long.
        consoleflush();
        // Once moved, the file has its line in the log however the run
        // ends: a fatal signal during the move writes the whole line from
        // finishedLine before the run ends.
        if (fits && static_cast<std::size_t>(n) <= sizeof line - lineSize) {
          std::size_t size = tologtext(line, lineSize, finishedLine);
          size += tologtext(result, static_cast<std::size_t>(n), finishedLine + size);
          platfatalline(logFile, finishedLine, size);
          lineWithHandler = true;
        }
        disposemismatch(settings, name, romPath);
      }
    }
    if (!fits) error(kTooLongPath);
    report(result, static_cast<std::size_t>(n));
  }

  // 13-17. Closing.
  readaheadstop();
  report("\n");
  if (closeslot(openDir) != 0) error("Could not close the working directory.");
  logonly("\n\n");
  if (closeslot(logFile) != 0) error("Could not close the log file.");
  releasehashlist();
  forgetdisposed();

  // 18, 19.
  pressanykey();
  return 0;
}
