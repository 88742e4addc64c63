// The validation run: set-up, the counting and validation passes, the report
// on console and log, the fatal-error exit and the closing pause.
#include "run/run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "mismatch/mismatch.h"
#include "run/console.h"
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

// How many bytes the log stores for text.
std::size_t logsizeof(const char* text, std::size_t size) {
  std::size_t n = size;
  for (std::size_t i = 0; i < size; ++i) n += text[i] == '\n';
  return n;
}

// Writes text to the log with one call, as the log stores it; the count of
// those bytes that reached it in written; where the append ended in end,
// when it is asked for (-1 when that cannot be told).
bool writelogtext(const char* text, std::size_t size, std::size_t* written = nullptr,
                  long long* end = nullptr) {
  char buf[2 * (kPathSize + 128)];
  char* big = nullptr;
  char* out = buf;
  if (2 * size > sizeof buf) {
    big = static_cast<char*>(std::malloc(2 * size));
    if (big == nullptr) {
      if (written != nullptr) *written = 0;
      return false;
    }
    out = big;
  }
  std::size_t n = tologtext(text, size, out);
  bool ok = end != nullptr ? platwritelogend(logFile, out, n, written, end)
                           : platwritelog(logFile, out, n, written);
  std::free(big);
  return ok;
}

// The report line under way, in pieces: the progress prefix, "FOUND\t" or
// "MISSING\t", the result; or a line of its own. The pieces gather here and
// the log gets the line in one append, so that runs appending to one log at
// once never mix pieces within a line and a run that ends leaves whole
// lines. A terminal shows the first pieces as they come (the progress a user
// watches) and the rest once the log has the line; a file or a pipe gets
// the line whole, after the log. lineShown counts the bytes of the line the
// console has shown; pieceEnd[i] is where piece i ends.
constexpr std::size_t kLongestMessage = 512;
char line[4 * kPathSize + 256 + kLongestMessage];
std::size_t lineSize = 0;
std::size_t lineShown = 0;
std::size_t pieceEnd[4];
int pieceCount = 0;

// What the log holds of the line under way.
enum LineInLog {
  kLineNotLogged,  // nothing: error() appends the line so far with its message
  kLineCut,        // its append failed part-way: error() appends the message alone
  kLineBeforeAct,  // all of it, appended before the rename or move it reports
};
LineInLog lineInLog = kLineNotLogged;
// For kLineBeforeAct: where the line's append ended, and the log bytes of
// its result, which error() takes back should the act fail.
long long lineLogEnd = -1;
std::size_t resultLogSize = 0;

void startline() {
  lineSize = lineShown = 0;
  pieceCount = 0;
  lineInLog = kLineNotLogged;
}

// One piece of the line; a terminal shows it at once when show is set.
void piece(const char* text, std::size_t size, bool show) {
  // The pieces of one line are one entry's, which fit by construction, with
  // room for a message after them.
  if (size > sizeof line - kLongestMessage - lineSize || pieceCount == 4) error(kTooLongPath);
  std::memcpy(line + lineSize, text, size);
  lineSize += size;
  pieceEnd[pieceCount++] = lineSize;
  if (show && consoleisterminal()) {
    platconsole(text, size);
    lineShown = lineSize;
  }
}

// The line to the log in one append (where it ended in end, when asked).
// Should the append fail or come back short, the run ends as it would have
// had each piece gone to the log by itself: the console shows the line up
// to the end of the piece whose write failed (a terminal keeps what it
// shows already), then the error.
void logline(long long* end = nullptr) {
  std::size_t written = 0;
  if (writelogtext(line, lineSize, &written, end)) return;
  std::size_t cut = lineSize;
  for (int i = 0; i < pieceCount; ++i) {
    if (logsizeof(line, pieceEnd[i]) > written) {
      cut = pieceEnd[i];
      break;
    }
  }
  lineSize = cut > lineShown ? cut : lineShown;
  lineInLog = kLineCut;
  error(kLogWriteFailed);
}

// Ends the line: the log gets it unless it has it already, then the console
// what it has not shown.
void endline() {
  if (lineInLog == kLineNotLogged) logline();
  if (consoleisterminal())
    platconsole(line + lineShown, lineSize - lineShown);
  else
    consolebatch(line + lineShown, lineSize - lineShown);
  startline();
}

// One piece of the report, for console and log; a piece that ends in a line
// break ends the line.
void report(const char* text, std::size_t size) {
  piece(text, size, true);
  if (size > 0 && text[size - 1] == '\n') endline();
}

void report(const char* text) { report(text, std::strlen(text)); }

void logonly(const char* text) {
  if (!writelogtext(text, std::strlen(text))) error(kLogWriteFailed);
}

// What a fatal signal leaves in the log: a line of its own, after the whole
// lines the run appended, so that the log tells a run that did not finish
// from one that did (three empty lines) or failed (its message). While a
// mis-matched file is renamed or moved, its line already in the log,
// actName holds its name as the report shows it and actUnderway is set: the
// line then says what became of that file. interruptedline runs in the
// handler (on Windows on a thread of its own, while the main thread runs on
// until its next log write, where it stops), so it only reads these and
// copies bytes.
char actName[4 * kPathSize];
std::atomic<bool> actUnderway{false};
char interruptedText[4 * kPathSize + 256];

const char* interruptedline(const char* cause, bool copyRemoved, std::size_t* size) {
  std::size_t n = 0;
  auto put = [&n](const char* text) {
    for (; *text != '\0' && n < sizeof interruptedText - 3; ++text) interruptedText[n++] = *text;
  };
  put("Interrupted by ");
  put(cause);
  put(": this run did not finish");
  if (actUnderway.load()) {
    put("; ");
    put(actName);
    put(copyRemoved ? " was not moved (its unfinished copy was removed)"
                    : " may or may not have been renamed or moved");
  }
  put(".\r\n");
  *size = n;
  return interruptedText;
}

// The current directory's absolute path into dst, or the end of the run with
// failure.
void getcwdinto(char* dst, const char* failure) {
  if (!platgetcwd(dst, kPathSize)) error(failure);
}

// A mis-matched file's line, the whole of it, goes to the log before the
// file is renamed or moved: the log then names every file that was, however
// the run ends (a kill, a power cut once the log has reached the disk). The
// console gets the result once the act is done. Between the two,
// lineInLog is kLineBeforeAct: should the act fail, error() takes the
// result back off the log (when nobody has appended since) and writes the
// message after "MISSING\t", as a run that had not yet written the result
// would have.
void disposeafterline(RunSettings& settings, const char* name, const char* shown, char* romPath,
                      const char* result, std::size_t resultSize) {
  // A mask that is refused, or a new name too long, ends the run after
  // "MISSING\t", as it would have with the result not yet written.
  if (settings.haveRenameMask) {
    static char checked[kPathSize];
    applymask(settings.renameMask, name, checked);
  }
  piece(result, resultSize, false);
  logline(&lineLogEnd);
  resultLogSize = logsizeof(result, resultSize);
  lineInLog = kLineBeforeAct;
  // What the console holds goes out before a move, which may take long.
  consoleflush();
  // The name fits: shown is a buffer of the same size.
  std::memcpy(actName, shown, std::strlen(shown) + 1);
  actUnderway.store(true);
  disposemismatch(settings, name, romPath);
  actUnderway.store(false);
  endline();
  // The line of a file just renamed or moved is shown at once.
  consoleflush();
}

}  // namespace

void lognote(const char* text) {
  startline();
  report(text);
}

void pressanykey() {
  static const char prompt[] = "Press any key to continue...";
  consoleflush();
  platconsole(prompt, sizeof prompt - 1);
  platwaitkey();
  platconsole("\n\n", 2);
}

void error(const char* message) {
  // A run that ends here says why: no fatal signal adds its line now.
  platmarkinterrupts(-1, nullptr);
  // The message is one of the program's fixed texts, so it fits.
  char text[kLongestMessage];
  int n = std::snprintf(text, sizeof text, "Error: %s\n\n", message);
  std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (size >= sizeof text) size = sizeof text - 1;
  if (lineInLog == kLineBeforeAct) {
    // The act the line reports failed: its result comes off the log, and
    // the message follows "MISSING\t" there and on the console. When the
    // log has grown since (another run appending), the line stays whole
    // and the message goes on a line of its own, on both.
    if (lineLogEnd >= 0 &&
        plattakeback(logFile, lineLogEnd, lineLogEnd - static_cast<long long>(resultLogSize)))
      lineSize = pieceEnd[pieceCount - 2];
  }
  // No reader reads on while the run ends.
  readaheadstop();
  consoleflush();
  platconsole(line + lineShown, lineSize - lineShown);
  platconsole(text, size);
  if (logFile >= 0) {
    // The line so far (unless the log has it) and the message, in one
    // append; the line has room for any message.
    if (lineInLog == kLineNotLogged) {
      std::memcpy(line + lineSize, text, size);
      writelogtext(line, lineSize + size);
    } else {
      writelogtext(text, size);
    }
    closeslot(logFile);
  }
  startline();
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
  consolestart();

  // 1. The command line.
  readoptions(argc, argv, settings);

  // 2. The log, in the start directory.
  logFile = platopenlog(kLogName);
  if (logFile < 0) error("Could not open the log file.");
  // Held for as long as the run lives: a take-back then knows whether
  // another run may be appending.
  (void)platholdlog(logFile);
  // A log whose last line was cut short (a disk that filled, a build that
  // wrote lines in pieces) gets that line ended first: the header always
  // starts a line of its own.
  const int last = platlastbyte(kLogName);
  const char* header = last >= 0 && last != '\n'
                           ? "\nStart of a new NES ROM CRC-32 validation check.\n"
                           : "Start of a new NES ROM CRC-32 validation check.\n";
  // From the header on, a fatal signal leaves its line after the run's
  // lines; held back meanwhile, it never comes before the header.
  platbegincommit();
  const bool headerWritten = writelogtext(header, std::strlen(header));
  if (headerWritten) platmarkinterrupts(logFile, interruptedline);
  platendcommit();
  if (!headerWritten) error(kLogWriteFailed);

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

  // The run's directories, held for as long as it lives. What an
  // interrupted run left in them is taken care of only where no other run
  // is alive there; the move-to directory's first, before anything is
  // moved there.
  const char* held[2] = {settings.workDir, settings.moveDir};
  const PlatHold hold = platholddirs(held, settings.haveMoveDir ? 2 : 1);
  if (settings.haveMoveDir) recovermovedir(settings, hold);

  // 8-10. The working directory's enumeration (every path is absolute now)
  // and the counting pass, before the hash file is read: the readers read
  // ahead while the index is built. Whatever fails here is reported only
  // after the hash list has loaded, in the order of the steps. The count
  // also notes what an interrupted run left here; should a ROM get its name
  // back, the count is taken again.
  openDir = platopendir(settings.workDir);
  int romTotal = 0;
  bool countFailed = false;
  if (openDir != nullptr) {
    for (bool again = true; again;) {
      romTotal = 0;
      for (const char* name; (name = platreaddir(openDir)) != nullptr;) {
        if (isromname(name))
          ++romTotal;
        else if (isleftovername(name))
          noteleftover(name);
      }
      countFailed = platreaddirfailed(openDir);
      platrewinddir(openDir);
      again = !countFailed && recoverworkdir(settings, hold);
      // The listing anew, as the recovery left it (Windows fetches the first
      // entries at the rewind already).
      if (again) platrewinddir(openDir);
    }
    if (romTotal >= 1 && !countFailed) readaheadstart(openDir, settings.workDir, romTotal);
  }

  // Recovered: other runs may go on beside this one from now on.
  platsharedirs();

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
    const bool found = validate(checksum);
    report(found ? "FOUND\t" : "MISSING\t");
    if (!fits) error(kTooLongPath);
    if (!found && (settings.haveRenameMask || settings.haveMoveDir)) {
      disposeafterline(settings, name, shown, romPath, result, static_cast<std::size_t>(n));
    } else {
      piece(result, static_cast<std::size_t>(n), false);
      endline();
    }
  }

  // 13-17. Closing.
  readaheadstop();
  report("\n");
  if (closeslot(openDir) != 0) error("Could not close the working directory.");
  logonly("\n\n");
  platmarkinterrupts(-1, nullptr);
  if (closeslot(logFile) != 0) error("Could not close the log file.");
  platsettle();
  releasehashlist();
  forgetdisposed();

  // 18, 19.
  pressanykey();
  return 0;
}
