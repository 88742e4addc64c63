// Helpers shared by the tests: temporary directories, files, and running
// the built program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// The log's first line, as the log stores it, and the closing prompt.
inline const std::string kHeader = "Start of a new NES ROM CRC-32 validation check.\r\n";
inline const std::string kPrompt = "Press any key to continue...\n\n";
// What the console shows when a run ends through an error: the message, an
// empty line and the prompt.
std::string errorend(const std::string& message);

// The seed of a test's random choices: KORVATEN_TEST_SEED when it is set, so
// a failure replays, else a fresh one. While it lives, every failure of the
// test names the seed and the variable that replays it.
class TestSeed {
 public:
  TestSeed();
  unsigned value() const { return value_; }

 private:
  unsigned value_;
  testing::ScopedTrace trace_;
};

// A fresh temporary directory, removed with everything in it at the end:
// under KORVATEN_TEST_DIR when set (a CI stage points it at a file system
// under test), else under TMPDIR or /tmp; or under the base given.
class TempDir {
 public:
  TempDir();
  // One under base (a directory on another file system, say).
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writefile(const std::string& path, const std::string& bytes);
std::string readfile(const std::string& path);
bool exists(const std::string& path);
void makedir(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listdir(const std::string& path);

// The ROM entries of a directory (extension starting with "nes", any case)
// in the directory's own order, the order in which a run meets them.
std::vector<std::string> romentries(const std::string& path);
// One report line as the run writes it, "\n" included: the k-th of total
// files, FOUND or MISSING, its checksum and name.
std::string reportline(int k, int total, bool found, std::uint32_t crc, const std::string& name);

// A ROM file's bytes: 16 header bytes, then the body.
std::string rombytes(const std::string& body);
// The CRC-32 of bytes, as the reference for expectations.
std::uint32_t crcof(const std::string& bytes);
// The text as the log stores it: every "\n" as "\r\n".
std::string crlf(const std::string& text);
// Eight upper-case hex digits.
std::string hex8(std::uint32_t value);

// The name a rename or move cut short leaves beside name, as the program
// marks it: "<name>.<8 hex number><8 hex mark>.part" (kind "part" or
// "case"), "<name>.<8 hex mark>.resv" (kind "resv"); the mark is FNV-1a
// over the kind, a zero byte, the name and the number's digits.
std::string leftovername(const std::string& name, const std::string& kind,
                         std::uint32_t number = 0x0123abcd);
// The name a leftover of kind stands for, its mark checked; empty for any
// other name.
std::string leftoverstem(const std::string& name, const std::string& kind);

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out;  // standard output, console line ends made "\n"
  std::string err;  // standard error
};

// Runs the program (KORVATEN_BIN, under KORVATEN_RUNNER when set) in dir
// with the given arguments and standard input from /dev/null. A
// fileSizeLimit >= 0 caps the size of every file the program writes
// (capfilesize without kill), so a write past it fails; an openFileLimit >= 0
// caps the descriptors it may hold (capopenfiles).
RunResult runkorvaten(const std::string& dir, const std::vector<std::string>& args,
                      long long fileSizeLimit = -1, int openFileLimit = -1);
// The first line of a log that is not a whole line of one of the forms a run
// writes (the header, a report line, an empty line, an error line, a
// recovery line, each ending in "\r\n"), or "" when every line is whole. A
// report line is "<n> / <total> (<p>%) - FOUND|MISSING\t0x<8 hex digits>
// <name>"; an error line is "Error: <message>", alone or after a report
// line's first pieces; a recovery line is "Recovered: ... interrupted run."; a
// line of a leftover left alone is "Kept: ...", one sentence; the line of a
// run that a fatal signal ended is "Interrupted by <cause>: this run did not
// finish...".
std::string brokenlogline(const std::string& log);

// In a child about to run the program: caps the size of every file it
// writes (RLIMIT_FSIZE). A write past the cap fails (SIGXFSZ ignored) or,
// with kill, ends the program there (SIGXFSZ at its default, no core file).
// False when the cap cannot be set.
bool capfilesize(long long bytes, bool kill);

// In a child about to run the program: caps the number of descriptors it
// may hold at once (RLIMIT_NOFILE), so an open past it fails with EMFILE.
// False when the cap cannot be set.
bool capopenfiles(int count);

// Starts the program (as runkorvaten does) in dir without waiting for it,
// with the fatal signals at their defaults, standard error on
// /dev/null and standard output on out (/dev/null when -1), standard input
// on in (/dev/null when -1). With a gate >= 0, the child first reads one
// byte from it: writing as many bytes to the gate's other end as children
// wait starts them all at once. A killPast >= 0 caps the size of every file
// the program writes (capfilesize with kill), so the first write past it
// ends the program there, as exactly as a test needs.
// Returns the process id.
int startkorvaten(const std::string& dir, const std::vector<std::string>& args, int out = -1,
                  int gate = -1, int in = -1, long long killPast = -1);

// A name's length in UTF-16 units, as FAT and exFAT count it.
std::size_t utf16units(const std::string& name);

// Whether the file system that holds dir refuses a rename with
// RENAME_NOREPLACE (FUSE, NFS): the program then reserves a target's name
// by "<name>.<8 hex>.resv", 14 characters longer.
bool refusesnoreplace(const std::string& dir);

// Whether the program under test is a Windows build run under a runner.
bool underrunner();
// Under Wine (a runner named wine...): makes one wineserver serve the whole
// suite, started here and not by a program under test, and the prefix's own
// processes (services.exe and the rest) started here too, with standard
// input, output and error on /dev/null. Otherwise the first program a test
// starts starts the server, which inherits the caps that test sets on the
// program (a file-size cap makes the server crash at its first mapping, and
// the program print nothing), and the prefix's processes, which inherit its
// output pipe and hold it open until the server ends, seconds after the
// program. A server already running (CI's stage starts one) is used as it
// is; one started here is ended by finishrunner(). Prints what it did.
void preparerunner();
void finishrunner();
// Fails unless the process that runs the program under test (as
// startkorvaten starts it) is the program itself, so that a test's signals
// reach it.
void checkrunnerkeepsthepid();
// Where moves to another file system go: KORVATEN_TEST_OTHER_DIR when set (a
// CI stage points it at a memory card's image or a tmpfs), else /dev/shm.
std::string otherfs();
// Whether otherfs() is a writable file system other than the one dir lies
// on, so that a move from dir to there crosses file systems.
bool otherfsdiffers(const std::string& dir);
// Whether the file system dir lies on takes hard links.
bool haslinks(const std::string& dir);
// Whether the file system dir lies on finds a name in any letter case.
bool ignorescase(const std::string& dir);
// A path of the test's, as the program under test names it: unchanged on
// Linux; for a Windows build under Wine, with "\\" for "/" and an absolute
// path on drive Z:, which Wine maps to the root of the Linux file system.
std::string hostpath(const std::string& path);

// A folder t/roms of count ROM files r00.nes, r01.nes, ... (distinct
// bodies) and one more, m.nes, that the caller makes fail.
void writemanyroms(const TempDir& t, int count);
// Checks a run with -wroms -r*_bad.* over writemanyroms' folder, no ROM
// listed, that ended with message at m.nes: complete report lines counted
// from 1, each for a file now renamed, then the error; every other file
// unchanged; the log the same text.
void expectendedinturn(const TempDir& t, const RunResult& r, int count, const std::string& message);
