// What a killed run leaves of a rename or move under way, and what the next
// run makes of it: every leftover it recognises beyond doubt is taken care
// of first, in a line of its own; anything else stays as it is.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// The lines of a log or a console that start with lead.
int linesstarting(const std::string& text, const std::string& lead) {
  // A hit counts only at offset 0 or straight after a newline, and the test for offset 0 comes
  // first so that text[at - 1] is never read before the start. In "Recovered: a\nsee Recovered:
  // b\n" the lead is found at 0 and 17, but a space precedes the second, so n is 1.
  int n = 0;
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1))
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

int recoveredlines(const std::string& text) { return linesstarting(text, "Recovered: "); }

// A ROM whose checksum the hash files below, which list that of "good" alone, do not hold: the
// runs take it for mis-matched, so -r renames it and -m moves it.
const std::string kBad = rombytes("bad");

}  // namespace

// Each case gets a fresh directory with one listed ROM, lays down its leftovers, runs the program
// once and compares exit status, directory listings and the number of "Recovered: " lines.
// Listings are compared position by position, so the expected names stand in byte order: dot,
// digits, capitals, small letters.
TEST(Recover, LeftoversOfAnInterruptedRun) {
  if (underrunner()) GTEST_SKIP() << "POSIX names and directories";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const TempDir&)> make;
    int status;
    int recovered;
    std::vector<std::string> work;  // the working directory afterwards
    std::vector<std::string> out;   // the move-to directory afterwards
  } cases[] = {
      {"a ROM between the renames of a new letter case gets its name back",
       {},
       [](const TempDir& t) { writefile(t / leftovername("Game.nes", "case"), kBad); },
       0,
       1,
       {"Game.nes", "Good.nes", "KORVATEN.LOG", "h.xml"},
       {}},
      {"a .case file whose name is taken, and names a user could give, stay",
       {},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         // Its bytes differ from those of Game.nes, so putting it back over the taken name would
         // show in the content check at the end.
         writefile(t / leftovername("Game.nes", "case"), rombytes("other"));
         writefile(t / "0123abcd.case", kBad);
         writefile(t / "Tetris.nes.deadbeef.case", kBad);
         writefile(t / "Mario.nes.0123abcd00000000.case", kBad);
         // The name is built as a real leftover's is, but for a file that is not a .nes: the
         // suffix alone must not be enough.
         writefile(t / leftovername("notes.txt", "case"), kBad);
         // Directories, not files, one of them with nothing before the suffix.
         makedir(t / "Holiday.resv");
         makedir(t / ".resv");
       },
       0,
       0,
       {".resv", "0123abcd.case", "Game.nes", leftovername("Game.nes", "case"), "Good.nes",
        "Holiday.resv", "KORVATEN.LOG", "Mario.nes.0123abcd00000000.case",
        "Tetris.nes.deadbeef.case", "h.xml", leftovername("notes.txt", "case")},
       {}},
      {"an empty reservation goes, a file with something in it stays",
       {},
       [](const TempDir& t) {
         writefile(t / leftovername("Game_bad.nes", "resv"), "");
         writefile(t / leftovername("Other.nes", "resv"), "user's");
       },
       0,
       1,
       {"Good.nes", "KORVATEN.LOG", leftovername("Other.nes", "resv"), "h.xml"},
       {}},
      {"a rename by link cut short before the old name went is finished",
       {"-r*_bad.*"},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         // A failed ASSERT here leaves only this lambda; the run below still takes place.
         ASSERT_EQ(::link((t / "Game.nes").c_str(), (t / "Game_bad.nes").c_str()), 0);
         // This empty file is all that sets the case apart from the next one, where both names
         // stay. Recovery accounts for two lines and leaves Game_bad.nes, which is still
         // mis-matched, so the same run's -r*_bad.* then makes it Game_bad_bad.nes.
         writefile(t / leftovername("Game_bad.nes", "resv"), "");
       },
       0,
       2,
       {"Game_bad_bad.nes", "Good.nes", "KORVATEN.LOG", "h.xml"},
       {}},
      {"two names of one file without a reservation are the user's",
       {},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         ASSERT_EQ(::link((t / "Game.nes").c_str(), (t / "Game_bad.nes").c_str()), 0);
       },
       0,
       0,
       {"Game.nes", "Game_bad.nes", "Good.nes", "KORVATEN.LOG", "h.xml"},
       {}},
      {"a copy under way goes, and the move is made anew",
       {"-mout"},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         makedir(t / "out");
         // The first 10 bytes of the ROM, as a copy cut short would leave. Removing it is the one
         // recovered line; the move that follows is ordinary work and adds none.
         writefile(t / ("out/" + leftovername("Game.nes", "part")), kBad.substr(0, 10));
       },
       0,
       1,
       {"Good.nes", "KORVATEN.LOG", "h.xml", "out"},
       {"Game.nes"}},
      {"a .part that is no copy of the file stays",
       {"-mout"},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         makedir(t / "out");
         writefile(t / ("out/" + leftovername("Game.nes", "part")), "something else");
         // Whole ROM bytes, but no Gone.nes in the working directory to compare them with, so it
         // stays too.
         writefile(t / ("out/" + leftovername("Gone.nes", "part")), kBad);
       },
       0,
       0,
       {"Good.nes", "KORVATEN.LOG", "h.xml", "out"},
       {"Game.nes", leftovername("Game.nes", "part"), leftovername("Gone.nes", "part")}},
      {"a move cut short after its final name is finished",
       {"-mout"},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         makedir(t / "out");
         writefile(t / "out/Game.nes", kBad);
         // With the target complete and equal to the source, only the old name has to go: one line
         // for that, one for the reservation.
         writefile(t / ("out/" + leftovername("Game.nes", "resv")), "");
       },
       0,
       2,
       {"Good.nes", "KORVATEN.LOG", "h.xml", "out"},
       {"Game.nes"}},
      {"a reservation beside another file of the name: the file is not the ROM's",
       {"-mout"},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         makedir(t / "out");
         // Same layout as the case before except for these bytes. The reservation still goes,
         // hence one recovered line, but the ROM keeps its old name and its move then fails on the
         // taken target, hence status 1.
         writefile(t / "out/Game.nes", "earlier run");
         writefile(t / ("out/" + leftovername("Game.nes", "resv")), "");
       },
       1,
       1,
       {"Game.nes", "Good.nes", "KORVATEN.LOG", "h.xml", "out"},
       {"Game.nes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "Good.nes", rombytes("good"));
    writefile(t / "h.xml", hex8(crcof("good")));
    c.make(t);
    RunResult r = runkorvaten(t.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(listdir(t.path()), c.work);
    // An empty list means the move-to directory is not looked at, not that it must be empty.
    if (!c.out.empty()) {
      EXPECT_EQ(listdir(t / "out"), c.out);
    }
    const std::string log = readfile(t / "KORVATEN.LOG");
    EXPECT_EQ(brokenlogline(log), "");
    EXPECT_EQ(recoveredlines(log), c.recovered) << log;
    EXPECT_EQ(recoveredlines(r.out), c.recovered) << r.out;
    // The ROM is whole wherever it is; the user's own file is untouched.
    for (const std::string& dir : {t.path(), t / "out"}) {
      for (const std::string& name : listdir(dir)) {
        const std::string bytes = readfile(dir + "/" + name);
        // The last case puts a different file under the ROM's name, which is exempt here.
        if (name == "Game.nes" && bytes != "earlier run") {
          EXPECT_EQ(bytes, kBad) << dir;
        }
      }
    }
  }
}

// A leftover may be a live run's (stopped, or slow on a share): while
// another run holds the folder nothing is touched, each leftover is named
// in a "Kept: " line, and the first run alone recovers them.
TEST(Recover, NothingWhileAnotherRunHoldsTheFolder) {
  if (underrunner()) GTEST_SKIP() << "POSIX locks";
  TempDir t;
  writefile(t / "Good.nes", rombytes("good"));
  writefile(t / "h.xml", hex8(crcof("good")));
  writefile(t / leftovername("Game.nes", "case"), kBad);
  writefile(t / leftovername("Some.nes", "resv"), "");
  const std::vector<std::string> before = listdir(t.path());
  const int holder = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open of the directory, so the test process can play the other run. A
  // shared lock is enough to keep anyone else from an exclusive one.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> now = listdir(t.path());
  // The log is the one entry the run may add; it was not there when before was listed.
  now.erase(std::find(now.begin(), now.end(), "KORVATEN.LOG"));
  EXPECT_EQ(now, before);
  EXPECT_EQ(recoveredlines(r.out), 0) << r.out;
  EXPECT_EQ(linesstarting(r.out, "Kept: "), 2) << r.out;
  ::close(holder);
  // Closing the descriptor dropped the lock, so the same command now restores Game.nes and removes
  // the reservation. Without -r or -m the mis-matched ROM is only reported, and the status stays
  // 0.
  r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(recoveredlines(r.out), 2) << r.out;
  EXPECT_EQ(listdir(t.path()),
            (std::vector<std::string>{"Game.nes", "Good.nes", "KORVATEN.LOG", "h.xml"}));
}
