// The log as a record: runs that append to one log at the same time never
// mix their lines.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

constexpr int kRomsPerRun = 2000;

// A folder of tiny ROMs named <prefix>0000.nes on; the hash file lists every
// third, so FOUND and MISSING lines alternate.
std::string makeroms(const TempDir& t, const std::string& prefix, std::string& hashes) {
  makedir(t / prefix);
  for (int i = 0; i < kRomsPerRun; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s/%s%04d.nes", prefix.c_str(), prefix.c_str(), i);
    const std::string body = prefix + std::to_string(i);
    writefile(t / name, rombytes(body));
    if (i % 3 == 0) hashes += hex8(crcof(body)) + "\n";
  }
  return prefix;
}

}  // namespace

// Three pairs of runs started together from one start directory, each run
// over a folder of its own: the log holds every run's lines, each whole.
TEST(Log, RunsAppendingAtOnceKeepTheirLinesWhole) {
  // Wine finds the end of the file and then writes there, in two steps: two
  // processes appending at once may write to the same place, lines lost.
  if (underrunner()) GTEST_SKIP() << "Wine does not append to a file whole for each process";
  TempDir t;
  std::string hashes;
  const std::string dirs[2] = {makeroms(t, "a", hashes), makeroms(t, "b", hashes)};
  writefile(t / "h.xml", hashes);
  int changes = 0;  // how often the log goes from one run's lines to the other's
  for (int pair = 0; pair < 3; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pids[2];
    for (int k = 0; k < 2; ++k)
      pids[k] = startkorvaten(t.path(), {"-w" + dirs[k], "-fh.xml"}, -1, gate[0]);
    ASSERT_EQ(::write(gate[1], "go", 2), 2);  // both start now
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  const std::string log = readfile(t / "KORVATEN.LOG");
  ASSERT_EQ(brokenlogline(log), "");
  // Every run's every line: six headers, each ROM's line three times.
  int headers = 0, lines[2] = {0, 0}, last = -1;
  for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = log.substr(at, end - at);
    if (line + "\r\n" == kHeader) ++headers;
    std::size_t name = line.rfind(' ');
    if (line.find("\t0x") == std::string::npos) continue;
    const int run = line[name + 1] == 'a' ? 0 : 1;
    ++lines[run];
    changes += last >= 0 && last != run;
    last = run;
  }
  EXPECT_EQ(headers, 6);
  EXPECT_EQ(lines[0], 3 * kRomsPerRun);
  EXPECT_EQ(lines[1], 3 * kRomsPerRun);
  std::printf("the log changed %d times between the two runs' lines\n", changes);
  // Six runs one after another change at most five times.
  // (Under ThreadSanitizer a run may start slowly enough to miss the other.)
  if (changes <= 5) GTEST_SKIP() << "the runs never overlapped: the mixing was not tested";
}

// A log that ends inside a line (a disk that filled mid-line, a build that
// wrote lines in pieces and was killed) gets that line ended before the
// next run's header, so the header starts a line of its own; a whole or an
// empty log gets the header as it is.
TEST(Log, TheHeaderStartsALineOfItsOwn) {
  const struct {
    const char* what;
    std::string before;
    std::string ending;
  } cases[] = {
      {"empty", "", ""},
      {"whole lines", kHeader + "\r\n", ""},
      {"cut inside a line", kHeader + "    1 /     3 ( 33%) - MISSING\t", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "a.nes", rombytes("a"));
    writefile(t / "h.xml", hex8(crcof("a")));
    if (!c.before.empty()) writefile(t / "KORVATEN.LOG", c.before);
    RunResult r = runkorvaten(t.path(), {});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string log = readfile(t / "KORVATEN.LOG");
    EXPECT_EQ(log.substr(0, c.before.size() + c.ending.size() + kHeader.size()),
              c.before + c.ending + kHeader);
    // What the run wrote is whole lines.
    EXPECT_EQ(brokenlogline(log.substr(c.before.size() + c.ending.size())), "");
  }
}
