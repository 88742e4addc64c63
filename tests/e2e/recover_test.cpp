// What a killed run leaves of a rename or move under way, and what the next
// run makes of it: every leftover it recognises beyond doubt is taken care
// of first, in a line of its own; anything else stays as it is.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// The "Recovered: " lines of a log or a console, line ends as "\n".
int recoveredlines(const std::string& text) {
  // Counts matches that begin a line: at offset 0, or right after "\n". With CR LF ends the
  // character before a line start is still "\n", so the raw log and the console text can both be
  // passed in. A "Recovered: " in mid-line, for example inside a file name, adds 0.
  int n = 0;
  for (std::size_t at = text.find("Recovered: "); at != std::string::npos;
       at = text.find("Recovered: ", at + 1))
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

// Recover's hash file lists only the checksum of "good", so a ROM with these bytes is mis-matched
// in every case and -r or -m acts on it after the recovery.
const std::string kBad = rombytes("bad");

}  // namespace

// Each case lays out leftovers in a new directory, runs the program once and compares the status,
// the directory listings and the number of recovery lines. The expected names stand in byte order,
// capitals before lower case, because whole vectors are compared.
TEST(Recover, LeftoversOfAnInterruptedRun) {
  if (underrunner()) GTEST_SKIP() << "POSIX names and directories";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // It has to return void, as ASSERT_EQ leaves a function with a plain return. A failed
    // assertion ends only this function, not the case.
    std::function<void(const TempDir&)> make;
    int status;
    int recovered;
    std::vector<std::string> work;  // the working directory afterwards
    // An empty list skips the check, so a case cannot use it to expect an empty move-to directory.
    std::vector<std::string> out;   // the move-to directory afterwards
  } cases[] = {
      {"a ROM between the renames of a new letter case gets its name back",
       {},
       [](const TempDir& t) { writefile(t / "Game.nes.0123abcd.case", kBad); },
       0,
       1,
       {"Game.nes", "Good.nes", "KORVATEN.LOG", "h.xml"},
       {}},
      {"a .case file whose name is taken, a short one and one of no ROM stay",
       {},
       [](const TempDir& t) {
         // Game.nes exists, so giving the .case file its name back would overwrite this one.
         writefile(t / "Game.nes", kBad);
         writefile(t / "Game.nes.0123abcd.case", rombytes("other"));
         // Nothing stands before the hex digits, so there is no name to give back.
         writefile(t / "0123abcd.case", kBad);
         writefile(t / "notes.txt.0123abcd.case", kBad);
       },
       0,
       0,
       {"0123abcd.case", "Game.nes", "Game.nes.0123abcd.case", "Good.nes", "KORVATEN.LOG", "h.xml",
        "notes.txt.0123abcd.case"},
       {}},
      {"an empty reservation goes, a directory with something in it stays",
       {},
       [](const TempDir& t) {
         // Only the empty directory counts as a reservation left behind, hence one recovery line
         // for the two.
         makedir(t / "Game_bad.nes.resv");
         makedir(t / "Other.nes.resv");
         writefile(t / "Other.nes.resv/keep", "user's");
       },
       0,
       1,
       {"Good.nes", "KORVATEN.LOG", "Other.nes.resv", "h.xml"},
       {}},
      {"a rename by link cut short before the old name went is finished",
       {"-r*_bad.*"},
       [](const TempDir& t) {
         // Two names for one file plus a reservation mark the unfinished rename. Recovery drops
         // Game.nes and the reservation, two lines in all. The same run then finds Game_bad.nes
         // mis-matched and applies the mask to it, which gives Game_bad_bad.nes.
         writefile(t / "Game.nes", kBad);
         ASSERT_EQ(::link((t / "Game.nes").c_str(), (t / "Game_bad.nes").c_str()), 0);
         makedir(t / "Game_bad.nes.resv");
       },
       0,
       2,
       {"Game_bad_bad.nes", "Good.nes", "KORVATEN.LOG", "h.xml"},
       {}},
      {"two names of one file without a reservation are the user's",
       {},
       [](const TempDir& t) {
         // The same links as in the case before but without the reservation: nothing proves a
         // rename was under way, so both names stay.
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
         // The first 10 bytes of the ROM, so it is recognisable as the start of a copy of
         // Game.nes. It goes, and the ordinary move then puts the whole file in out.
         writefile(t / "out/Game.nes.0123abcd.part", kBad.substr(0, 10));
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
         // The first .part does not begin like Game.nes. The second holds a whole ROM, but there
         // is no Gone.nes in the working directory to compare it with.
         writefile(t / "out/Game.nes.0123abcd.part", "something else");
         writefile(t / "out/Gone.nes.0123abcd.part", kBad);
       },
       0,
       0,
       {"Good.nes", "KORVATEN.LOG", "h.xml", "out"},
       {"Game.nes", "Game.nes.0123abcd.part", "Gone.nes.0123abcd.part"}},
      {"a move cut short after its final name is finished",
       {"-mout"},
       [](const TempDir& t) {
         writefile(t / "Game.nes", kBad);
         makedir(t / "out");
         // The target already has all the bytes, so only the old name and the reservation are left
         // to remove.
         writefile(t / "out/Game.nes", kBad);
         makedir(t / "out/Game.nes.resv");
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
         // These bytes differ from the ROM's, so the source must not be deleted. The reservation
         // still goes, which is the one line, and the move fails on the taken name with status 1.
         writefile(t / "out/Game.nes", "earlier run");
         makedir(t / "out/Game.nes.resv");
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
        // In the last case both directories hold a Game.nes: the one in out is passed over by its
        // bytes, the one in the working directory must still equal kBad.
        if (name == "Game.nes" && bytes != "earlier run") {
          EXPECT_EQ(bytes, kBad) << dir;
        }
      }
    }
  }
}
