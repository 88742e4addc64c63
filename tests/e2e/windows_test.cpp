// What only the Windows build does: -f splits at the backslash alone, names
// outside the ANSI code pages are seen and created, and the start-up code
// expands wildcards in the arguments. Run against korvaten.exe under Wine.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/fixtures.h"

#define WINDOWS_ONLY() \
  if (!underrunner()) GTEST_SKIP() << "Windows build only (set KORVATEN_RUNNER and KORVATEN_BIN)"

TEST(Windows, HashFileNameSplitsAtTheLastBackslashOnly) {
  WINDOWS_ONLY();
  TempDir t;
  makedir(t / "roms");
  makedir(t / "dats");
  writefile(t / "roms/a.nes", rombytes("a"));
  writefile(t / "dats/list.dat", hex8(crcof("a")));
  const std::string found = "FOUND\t0x" + hex8(crcof("a")) + " a.nes\n";
  // The hash file's absolute path on drive Z:, and with forward slashes.
  const std::string absolute = hostpath(t / "dats/list.dat");
  std::string forward = absolute;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  struct Case {
    std::string hashName;
    const char* error;  // null: the run finds the checksum
  } cases[] = {
      // Split: the directory part is taken from the working directory.
      {"..\\dats\\list.dat", nullptr},
      {"nodir\\list.dat", "Could not find the hash file directory."},
      // A forward slash is no separator for the split: the whole value is
      // a name in the start directory, which the system then resolves.
      {"dats/list.dat", nullptr},
      {"../dats/list.dat", "Could not open the hash file."},
      {"nodir/list.dat", "Could not open the hash file."},
      // An absolute value is used as it stands, whichever its separators:
      // a drive letter and colon, or a leading separator of either kind.
      {absolute, nullptr},
      {forward, nullptr},
      {"z" + forward.substr(1), nullptr},
      {forward.substr(2), nullptr},
      {absolute.substr(2), nullptr},
      {forward.substr(0, forward.size() - 8) + "none.dat", "Could not open the hash file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashName);
    RunResult r = runkorvaten(t.path(), {"-wroms", "-f" + c.hashName});
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(found), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, errorend(c.error));
    }
  }
}

// Real sets hold names such as these; without the UTF-8 code page of the
// manifest the Japanese ones cannot even be opened.
TEST(Windows, NonAsciiNamesAreCheckedRenamedAndMoved) {
  WINDOWS_ONLY();
  TempDir t;
  makedir(t / "ロム");
  const std::string good = "Pokémon - Version Rouge (F).nes";
  const std::string bad = "ドラゴンクエスト (J).nes";
  writefile(t / ("ロム/" + good), rombytes("good"));
  writefile(t / ("ロム/" + bad), rombytes("bad"));
  writefile(t / "良品リスト.xml", hex8(crcof("good")));  // found by the default search
  RunResult r = runkorvaten(t.path(), {"-wロム", "-r*_bad.*", "-m不良"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("FOUND\t0x" + hex8(crcof("good")) + " " + good + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("MISSING\t0x" + hex8(crcof("bad")) + " " + bad + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(listdir(t / "ロム"), (std::vector<std::string>{good, "不良"}));
  EXPECT_EQ(listdir(t / "ロム/不良"), std::vector<std::string>{"ドラゴンクエスト (J)_bad.nes"});
  EXPECT_EQ(readfile(t / "ロム/不良/ドラゴンクエスト (J)_bad.nes"), rombytes("bad"));
  // The log carries the names in the same bytes.
  std::string log = readfile(t / "KORVATEN.LOG");
  EXPECT_NE(log.find(" " + good + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" " + bad + "\r\n"), std::string::npos);
}

// The start-up code expands wildcards: a mask reaches the program as typed
// while no name in the current directory matches it as a pattern, and is
// replaced by the matching name when one does.
TEST(Windows, WildcardsInArgumentsExpandOnlyWhenANameMatches) {
  WINDOWS_ONLY();
  struct Case {
    const char* what;
    const char* present;  // a file in the start directory, or null
    int status;
  } cases[] = {
      {"no name matches: the mask as typed", nullptr, 0},
      {"a name matches: it replaces the mask", "-rold_bad.txt", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "Good.nes", rombytes("good"));
    writefile(t / "Game (U).nes", rombytes("bad"));
    writefile(t / "h.xml", hex8(crcof("good")));
    if (c.present != nullptr) writefile(t / c.present, "x");
    RunResult r = runkorvaten(t.path(), {"-r*_bad.*"});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 0) {
      EXPECT_TRUE(exists(t / "Game (U)_bad.nes"));
    } else {
      // "old_bad.txt" is no mask: the file stays as it was.
      EXPECT_NE(r.out.find("There must be at least one * preceeding the file extension."),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(exists(t / "Game (U).nes"));
    }
  }
}

// The next run's recovery on Windows: a ROM left under its ".case" name
// gets its name back and is counted once (the listing is taken anew after
// the recovery: FindFirstFileExW fetches at the rewind), and an empty
// reservation goes, each with its line; the run holds its folder alone.
TEST(Windows, LeftoversOfAnInterruptedRunAreRecoveredAndCountedOnce) {
  WINDOWS_ONLY();
  TempDir t;
  writefile(t / "Good.nes", rombytes("good"));
  writefile(t / "h.xml", hex8(crcof("good")));
  writefile(t / leftovername("Game.nes", "case"), rombytes("bad"));
  writefile(t / leftovername("Other.nes", "resv"), "");
  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(listdir(t.path()),
            (std::vector<std::string>{"Game.nes", "Good.nes", "KORVATEN.LOG", "h.xml"}));
  EXPECT_NE(r.out.find("    2 /     2 (100%) - "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Kept: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("    3 /"), std::string::npos) << r.out;
  EXPECT_EQ(readfile(t / "Game.nes"), rombytes("bad"));
}

// The holds on Windows (named mutexes): while a run is alive in the folder
// (here waiting for its closing key), another leaves the leftovers it finds
// with a "Kept: " line; once that run has ended, the next one recovers them.
TEST(Windows, LeftoversStayWhileAnotherRunHoldsTheFolder) {
  WINDOWS_ONLY();
  TempDir t;
  writefile(t / "Good.nes", rombytes("good"));
  writefile(t / "h.xml", hex8(crcof("good")));
  int key[2];
  // Close-on-exec: no other run started meanwhile holds the key's pipe open.
  ASSERT_EQ(::pipe2(key, O_CLOEXEC), 0);
  pid_t alive = startkorvaten(t.path(), {}, -1, -1, key[0]);
  ::close(key[0]);
  ASSERT_GT(alive, 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string log;
  while (std::chrono::steady_clock::now() < limit) {
    log = readfile(t / "KORVATEN.LOG");
    if (log.size() >= 6 && log.substr(log.size() - 6) == "\r\n\r\n\r\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string leftover = leftovername("Game.nes", "case");
  writefile(t / leftover, rombytes("bad"));
  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Kept: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Recovered: "), std::string::npos) << r.out;
  EXPECT_TRUE(exists(t / leftover));
  ::close(key[1]);
  int status = 0;
  ::waitpid(alive, &status, 0);
  r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Recovered: renamed "), std::string::npos) << r.out;
  EXPECT_EQ(readfile(t / "Game.nes"), rombytes("bad"));
}
