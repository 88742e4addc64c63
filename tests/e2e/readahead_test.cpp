// Reading ahead changes nothing a run reports: every result is what reading
// the file at its turn gives, and the readers the test build asks for run.
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/fixtures.h"

namespace {

std::string body(const std::string& name) { return "the body of " + name.substr(1); }

}  // namespace

// Links to files that the run renames first: by the link's turn its target
// is gone, and the run ends there with the open failure, as a run that reads
// one file after the other does. A link met before its file reads through.
TEST(ReadAhead, LinkToAFileRenamedEarlierDanglesAtItsTurn) {
  if (underrunner()) GTEST_SKIP() << "POSIX links";
  TempDir t;
  makedir(t / "roms");
  const int pairs = 12;
  for (int i = 0; i < pairs; ++i) {
    const std::string file = "f" + std::to_string(i) + ".nes";
    writefile(t / ("roms/" + file), rombytes(body(file)));
    ASSERT_EQ(::symlink(file.c_str(), (t / ("roms/l" + std::to_string(i) + ".nes")).c_str()), 0);
  }
  writefile(t / "h.xml", "x");
  const std::vector<std::string> order = romentries(t / "roms");
  RunResult r = runkorvaten(t.path(), {"-wroms", "-r*_bad.*"});

  std::string report;
  std::set<std::string> renamed;
  bool dangled = false;
  int k = 0;
  for (const std::string& name : order) {
    if (name[0] == 'l' && renamed.count("f" + name.substr(1)) != 0) {
      dangled = true;
      break;
    }
    report += reportline(++k, 2 * pairs, false, crcof(body(name)), name);
    renamed.insert(name);
  }
  const std::string end = dangled ? "Error: Could not open the .NES file.\n\n" : "\n";
  EXPECT_EQ(r.status, dangled ? 1 : 0);
  EXPECT_EQ(r.out, report + end + kPrompt);
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"),
            kHeader + crlf(report + end) + (dangled ? "" : "\r\n\r\n"));
}

// Entries that are the run's own log, by a symbolic link and by a hard link:
// each checksum is that of the log as far as it is written when the run
// reaches the entry.
TEST(ReadAhead, TheLogIsReadAsItStandsAtItsTurn) {
  if (underrunner()) GTEST_SKIP() << "POSIX links";
  TempDir t;
  std::string log = "an earlier run\r\n";
  writefile(t / "KORVATEN.LOG", log);
  ASSERT_EQ(::symlink("KORVATEN.LOG", (t / "log-symbolic.nes").c_str()), 0);
  ASSERT_EQ(::link((t / "KORVATEN.LOG").c_str(), (t / "log-hard.nes").c_str()), 0);
  for (int i = 0; i < 40; ++i) {
    const std::string file = "f" + std::to_string(i) + ".nes";
    writefile(t / file, rombytes(body(file)));
  }
  writefile(t / "h.xml", "x");
  const std::vector<std::string> order = romentries(t.path());
  RunResult r = runkorvaten(t.path(), {});

  log += kHeader;
  std::string report;
  int k = 0;
  for (const std::string& name : order) {
    const std::uint32_t crc =
        name.rfind("log-", 0) == 0 ? crcof(log.substr(16)) : crcof(body(name));
    const std::string line = reportline(++k, static_cast<int>(order.size()), false, crc, name);
    report += line;
    log += crlf(line);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report + "\n" + kPrompt);
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"), log + "\r\n\r\n\r\n");
}

// The test build reports the readers it started (KORVATEN_READERS_REPORT):
// as many as the suite forces, and they read files; the shipped program
// reads no test setting and reports nothing.
TEST(ReadAhead, ReadersTheSuiteForcesRun) {
  TempDir t;
  for (int i = 0; i < 200; ++i) writefile(t / ("r" + std::to_string(i) + ".nes"), rombytes("x"));
  writefile(t / "h.xml", hex8(crcof("x")));
  const std::string report = t / "readers.txt";
  ::setenv("KORVATEN_READERS_REPORT", report.c_str(), 1);
  RunResult r = runkorvaten(t.path(), {});
  ::unsetenv("KORVATEN_READERS_REPORT");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  200 /   200 (100%) - FOUND\t"), std::string::npos);
  const char* forced = std::getenv("KORVATEN_READERS");
  if (forced == nullptr || *forced == '\0') {
    EXPECT_FALSE(exists(report));
    return;
  }
  const std::string got = readfile(report);
  const std::string want = "readers " + std::string(forced) + ", files read ahead ";
  ASSERT_EQ(got.substr(0, want.size()), want) << got;
  const long long read = std::atoll(got.c_str() + want.size());
  if (std::atoi(forced) == 0) {
    EXPECT_EQ(read, 0);
  } else {
    EXPECT_GT(read, 0);
    EXPECT_LE(read, 200);
  }
}
