// Every failure ends the run with its message, an empty line, the prompt
// and exit status 1; the log, when open, carries the same error text.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/fixtures.h"

namespace {

// What a failing run leaves in KORVATEN.LOG.
enum class Log {
  kHeaderAndError,  // the header, what the console showed before, the error text
  kNotOpened,       // the run failed before it had a log: no regular file by that name
  kUnreadable,      // the log is a device that takes no writes (/dev/full)
};

struct Failure {
  const char* what;
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> args;
  const char* message;
  std::string consoleBefore = {};  // what the console shows before "Error: "
  Log log = Log::kHeaderAndError;
  bool posixOnly = false;  // FIFOs and /dev/full: not under a Windows build
};

bool regularfile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TEST(Failures, EachEndsTheRunWithItsMessage) {
  auto romAndHash = [](const TempDir& t) {
    writefile(t / "a.nes", rombytes("a"));
    writefile(t / "h.xml", "x");
  };
  // clang-format off
  Failure cases[] = {
      {"working directory missing", [](const TempDir&) {}, {"-wnowhere"},
       "Could not change to the working directory."},
      {"no ROM files", [](const TempDir& t) {
         writefile(t / "h.xml", "x");
         writefile(t / "readme.txt", "x");
         writefile(t / "Game.nes.bak", "x");
       }, {}, "There are no .NES files in the working directory."},
      {"no hash file", [](const TempDir& t) { writefile(t / "a.nes", rombytes("a")); }, {},
       "Could not open the hash file."},
      {"empty hash file", [](const TempDir& t) {
         writefile(t / "a.nes", rombytes("a"));
         writefile(t / "h.xml", "");
       }, {}, "Empty hash file."},
      {"hash file is a directory", [](const TempDir& t) {
         writefile(t / "a.nes", rombytes("a"));
         makedir(t / "old.xml");
       }, {}, "Could not open the hash file."},
      {"-f directory part missing", [](const TempDir& t) { writefile(t / "a.nes", rombytes("a")); },
       {"-f" + hostpath("nodir/h.xml")}, "Could not find the hash file directory."},
      {"-f ends in a separator", [](const TempDir& t) {
         writefile(t / "a.nes", rombytes("a"));
         makedir(t / "d");
       }, {"-f" + hostpath("d/")}, "Could not open the hash file."},
      {"-f names a pattern", romAndHash, {"-f*.xml"}, "Could not open the hash file."},
      {"zero-byte ROM", [](const TempDir& t) {
         writefile(t / "a.nes", "");
         writefile(t / "h.xml", "x");
       }, {}, "Could not strip off the iNES header."},
      {"directory named like a ROM", [](const TempDir& t) {
         makedir(t / "Old.nes");
         writefile(t / "h.xml", "x");
       }, {}, "Could not open the .NES file."},
      {"FIFO named like a ROM fails at once", [](const TempDir& t) {
         ASSERT_EQ(::mkfifo((t / "pipe.nes").c_str(), 0644), 0);
         writefile(t / "h.xml", "x");
       }, {}, "Could not open the .NES file.", "", Log::kHeaderAndError, true},
      {"move-to directory cannot be made", [](const TempDir& t) {
         writefile(t / "a.nes", rombytes("a"));
         writefile(t / "h.xml", "x");
         writefile(t / "file", "x");
       }, {"-mfile/sub"}, "Could not create the move-to directory."},
      {"refused mask", romAndHash, {"-rbad.*"},
       "\nThere must be at least one * preceeding the file extension.",
       "    1 /     1 (100%) - MISSING\t"},
      {"option value too long", [](const TempDir&) {}, {"-w" + std::string(5000, 'a')},
       "A command-line value is too long for this system.", "", Log::kNotOpened},
      {"log cannot be opened", [](const TempDir& t) { makedir(t / "KORVATEN.LOG"); }, {},
       "Could not open the log file.", "", Log::kNotOpened},
      {"log that is a FIFO does not block", [](const TempDir& t) {
         ASSERT_EQ(::mkfifo((t / "KORVATEN.LOG").c_str(), 0644), 0);
       }, {}, "Could not open the log file.", "", Log::kNotOpened, true},
      {"log on a full disk ends at that write", [](const TempDir& t) {
         writefile(t / "a.nes", rombytes("a"));
         writefile(t / "h.xml", "x");
         ASSERT_EQ(::symlink("/dev/full", (t / "KORVATEN.LOG").c_str()), 0);
       }, {}, "Could not write to log file.", "", Log::kUnreadable, true},
  };
  // clang-format on
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.posixOnly && underrunner()) continue;  // Windows has no FIFOs, no /dev/full
    if (c.log == Log::kUnreadable && !exists("/dev/full")) continue;
    TempDir t;
    c.setup(t);
    RunResult r = runkorvaten(t.path(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.consoleBefore + errorend(c.message));
    const std::string logPath = t / "KORVATEN.LOG";
    if (c.log == Log::kHeaderAndError) {
      // No line breaks in what comes before the error.
      EXPECT_EQ(readfile(logPath),
                kHeader + c.consoleBefore + crlf("Error: " + std::string(c.message) + "\n\n"));
    } else if (c.log == Log::kNotOpened) {
      EXPECT_FALSE(regularfile(logPath));
    }
  }
}

TEST(Failures, ChecksumFailureFollowsTheCompleteLineBefore) {
  TempDir t;
  // One good ROM, one empty; the order is the directory's, so check that
  // the error starts a line of its own whatever came before.
  writefile(t / "a.nes", rombytes("a"));
  writefile(t / "b.nes", "");
  writefile(t / "h.xml", "x");
  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 1);
  std::size_t at = r.out.find("Error: Could not strip off the iNES header.\n\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << r.out;
}

// Files are read ahead of the report: a failure among them still waits for
// its turn. The files before it are reported and renamed, the failure ends
// the run, and nothing after it is reported or renamed.
TEST(Failures, FailureAheadWaitsForItsTurn) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string message;
  } cases[] = {
      {"not a file", [](const std::string& p) { makedir(p); }, "Could not open the .NES file."},
      {"empty", [](const std::string& p) { writefile(p, ""); },
       "Could not strip off the iNES header."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writemanyroms(t, 60);
    c.make(t / "roms/m.nes");
    writefile(t / "h.xml", "x");
    RunResult r = runkorvaten(t.path(), {"-wroms", "-r*_bad.*"});
    expectendedinturn(t, r, 60, c.message);
  }
}

// A cap on the size of files written makes a log write fail on every
// platform: at the header, or in mid-line after the header fitted.
TEST(Failures, LogWriteFailureEndsTheRunAtThatWrite) {
  const std::size_t header = kHeader.size();
  struct Case {
    const char* what;
    long long limit;
    std::string consoleBefore;
  } cases[] = {
      {"the header", 0, ""},
      // The console shows the line up to the piece whose write failed, as
      // a run that wrote each piece to the log by itself would have.
      {"the first report line's prefix", static_cast<long long>(header) + 10,
       "    1 /     1 (100%) - "},
      {"the first report line's status", static_cast<long long>(header) + 26,
       "    1 /     1 (100%) - MISSING\t"},
      {"the first report line's result", static_cast<long long>(header) + 40,
       "    1 /     1 (100%) - MISSING\t0x" + hex8(crcof("a")) + " a.nes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "a.nes", rombytes("a"));
    writefile(t / "h.xml", "x");
    RunResult r = runkorvaten(t.path(), {}, c.limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.consoleBefore + errorend("Could not write to log file."));
    // Nothing after the failed write: the log holds at most the cap.
    EXPECT_LE(readfile(t / "KORVATEN.LOG").size(), static_cast<std::size_t>(c.limit));
  }
}

// A mask that is refused is reported after "MISSING\t", as the steps of
// the run come, also when the log could not have taken the line whole:
// the mask is looked at before the line goes to the log.
TEST(Failures, RefusedMaskComesBeforeTheLogsLine) {
  const std::string prefix = "    1 /     1 (100%) - MISSING\t";
  TempDir t;
  writefile(t / "a.nes", rombytes("a"));
  writefile(t / "h.xml", "x");
  // Room for the header and the prefix, not for the whole line.
  const long long limit = static_cast<long long>(kHeader.size() + prefix.size()) + 4;
  RunResult r = runkorvaten(t.path(), {"-rbad.nes"}, limit);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            prefix + errorend("\nThere must be at least one * preceeding the file extension."));
  EXPECT_TRUE(exists(t / "a.nes"));
}

TEST(Failures, PathTooLongIsRefusedNotCut) {
  // A working directory deep enough that its path plus an entry name no
  // longer fits the path buffer: the system's limit on Linux, 260 on Windows.
  const std::size_t limit = underrunner() ? 260 : 4096;
  TempDir t;
  std::string dir = t.path();
  std::string rel;
  while (hostpath(dir).size() < limit - 200) {
    std::string part(200, 'd');
    dir += "/" + part;
    rel += (rel.empty() ? "" : "/") + part;
    makedir(dir);
  }
  std::string name(250, 'n');
  name += ".nes";
  // The full path is past the system's limit: create the file from inside.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  writefile(name, rombytes("a"));
  ASSERT_EQ(::chdir(here), 0);
  writefile(t / "h.xml", "x");
  RunResult r = runkorvaten(t.path(), {"-w" + hostpath(rel), "-f" + hostpath(t / "h.xml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, errorend("A path is too long for this system."));
}
