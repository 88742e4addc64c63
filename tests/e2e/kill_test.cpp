// A run that moves ROMs to another file system, killed at random instants:
// whatever the instant, every ROM is whole, exactly once, under its old or
// its new name, no ROM-named file is partial, Ctrl-C and SIGTERM leave no
// temporary file and a log of whole lines that names every ROM moved, and
// the next run finishes the work by itself (what SIGKILL left included: a
// temporary copy, a reservation, a ROM whole under both names), its header
// on a line of its own.
//
// The instants come from a seed printed with each test; KORVATEN_TEST_SEED
// replays them (see TestSeed).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

constexpr int kRoms = 3;
constexpr std::size_t kRomSize = 20u << 20;
constexpr int kTrials = 15;

// The ROMs' bytes, each different throughout.
const std::vector<std::string>& rombodies() {
  static const std::vector<std::string> bytes = [] {
    std::vector<std::string> all;
    for (int i = 0; i < kRoms; ++i) {
      std::string body(kRomSize, '\0');
      std::mt19937_64 fill(static_cast<std::uint64_t>(i) + 1);
      for (std::size_t at = 0; at + 8 <= body.size(); at += 8) {
        std::uint64_t word = fill();
        std::memcpy(&body[at], &word, 8);
      }
      all.push_back(rombytes(body));
    }
    return all;
  }();
  return bytes;
}

std::string romname(int i) { return "Game " + std::to_string(i) + ".nes"; }

bool isromname(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot < 4) return false;
  std::string ext = name.substr(dot + 1, 3);
  for (char& c : ext) c = static_cast<char>(c | 0x20);
  return ext == "nes";
}

// The names a ROM may have: its own, and the mask's once or twice.
bool namefits(const std::string& name, int rom) {
  std::string base = romname(rom);
  return name == base || name == "bad_" + base || name == "bad_bad_" + base;
}

// A file's bytes, read in one go (the ROMs are large).
std::string readwhole(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t have = 0;
  while (fd >= 0 && have < size) {
    ssize_t n = ::read(fd, &bytes[have], size - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  bytes.resize(have);
  return bytes;
}

bool endswith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty directory named "*.resv": the reservation of a final name that
// SIGKILL left. Anything else of that name is a failure.
bool isreservation(const std::string& path, const std::string& name) {
  struct stat st;
  if (!endswith(name, ".resv") || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  EXPECT_EQ(listdir(path), std::vector<std::string>{}) << "a reservation that is not empty";
  return true;
}

// What the two directories hold: each ROM must be there exactly once, whole,
// under a name that fits it; other entries are temporary copies in the
// target and reservations (empty "*.resv" directories) in either, allowed
// only when `leftoversAllowed`. With `twice` given, a ROM may also be whole
// under both its names, one in each directory: SIGKILL, which nothing can
// hold back, can land between the copy taking its final name and the
// original's removal. Its working-directory path then goes into `twice`.
// Returns how many of the ROMs are in the target.
int checktrees(const std::string& romDir, const std::string& target, bool leftoversAllowed,
               int& partsSeen, int& reservationsSeen, std::vector<std::string>* twice = nullptr) {
  std::vector<int> seen(kRoms, 0);
  std::vector<std::string> inRomDir(kRoms);
  std::vector<int> inTarget(kRoms, 0);
  int moved = 0;
  for (const std::string& dir : {romDir, target}) {
    for (const std::string& name : listdir(dir)) {
      const std::string path = dir + "/" + name;
      if (dir == romDir && name == "Keep.nes") continue;
      if (isreservation(path, name)) {
        EXPECT_TRUE(leftoversAllowed) << "reservation left: " << path;
        ++reservationsSeen;
        continue;
      }
      if (!isromname(name)) {
        bool part = dir == target && endswith(name, ".part");
        EXPECT_TRUE(part) << "unexpected file " << path;
        EXPECT_TRUE(leftoversAllowed) << "temporary file left: " << path;
        partsSeen += part;
        continue;
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot examine " << path;
        continue;
      }
      int rom = -1;
      if (static_cast<std::size_t>(st.st_size) == rombodies().front().size()) {
        const std::string bytes = readwhole(path, rombodies().front().size());
        for (int i = 0; i < kRoms; ++i)
          if (bytes == rombodies()[static_cast<std::size_t>(i)]) rom = i;
      }
      EXPECT_GE(rom, 0) << "a ROM-named file that is no whole ROM: " << path << " (" << st.st_size
                        << " bytes)";
      if (rom < 0) continue;
      EXPECT_TRUE(namefits(name, rom)) << path;
      const auto r = static_cast<std::size_t>(rom);
      ++seen[r];
      if (dir == target)
        ++inTarget[r];
      else
        inRomDir[r] = path;
      moved += dir == target;
    }
  }
  for (std::size_t i = 0; i < kRoms; ++i) {
    if (twice && seen[i] == 2 && inTarget[i] == 1) {
      twice->push_back(inRomDir[i]);
      continue;
    }
    EXPECT_EQ(seen[i], 1) << romname(static_cast<int>(i)) << " is there that many times";
  }
  return moved;
}

void killtrials(int sig) {
  // Under Wine, SIGINT reaches the program as a console Ctrl-C event, and
  // SIGKILL ends it as TerminateProcess would; a run there costs more.
  const bool wine = underrunner();
  const int trials = wine ? 5 : kTrials;
  TempDir t;
  if (!otherfsdiffers(t.path()))
    GTEST_SKIP() << otherfs()
                 << " is not a writable file system of its own here: no move across file systems";
  // The target: a fresh directory there.
  TempDir other(otherfs());
  TestSeed seed;
  std::printf("kill trials with %s: seed %u (KORVATEN_TEST_SEED=%u replays them)\n",
              ::strsignal(sig), seed.value(), seed.value());
  std::mt19937_64 random(seed.value());

  const std::string roms = t / "roms";
  // The hash file lists one small ROM that stays, so that the working
  // directory is never without a ROM; the others are mis-matched and move.
  writefile(t / "h.xml", hex8(crcof("keep")));
  makedir(roms);
  writefile(roms + "/Keep.nes", rombytes("keep"));
  auto fill = [&] {
    for (int i = 0; i < kRoms; ++i)
      if (!exists(roms + "/" + romname(i)))
        writefile(roms + "/" + romname(i), rombodies()[static_cast<std::size_t>(i)]);
  };
  auto clear = [&](const std::string& dir) {
    for (const std::string& name : listdir(dir)) {
      std::string path = dir + "/" + name;
      ::unlink(path.c_str());
    }
  };

  // One whole run gives the span the instants are drawn from.
  fill();
  const std::string target = other.path();
  auto began = std::chrono::steady_clock::now();
  RunResult whole = runkorvaten(t.path(), {"-wroms", "-m" + hostpath(target)});
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  ASSERT_EQ(whole.status, 0) << whole.out;
  int parts = 0, reservations = 0;
  checktrees(roms, target, false, parts, reservations);
  clear(target);

  int interrupted = 0;
  int bothNames = 0;
  for (int trial = 0; trial < trials; ++trial) {
    fill();
    std::vector<std::string> args = {"-wroms", "-m" + hostpath(target)};
    if (trial % 2 == 0) args.push_back("-rbad_*.*");
    const auto delay =
        std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + ::strsignal(sig) + " after " +
                 std::to_string(delay.count()) + " us" + (trial % 2 == 0 ? " (with -r)" : ""));
    const std::size_t logBefore = readfile(t / "KORVATEN.LOG").size();
    pid_t pid = startkorvaten(t.path(), args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!wine && WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    // Interrupted: the run left work for the next one.
    std::vector<std::string> twice;
    const int moved = checktrees(roms, target, sig == SIGKILL, parts, reservations,
                                 sig == SIGKILL ? &twice : nullptr);
    interrupted += moved < kRoms;
    // The log keeps whole lines; a signal that can be handled finishes the
    // line of a file it cut short, so every ROM moved has its line in what
    // the run killed added to the log. A run killed before its header
    // added nothing and moved nothing: the header comes before any move.
    const std::string log = readfile(t / "KORVATEN.LOG");
    EXPECT_EQ(brokenlogline(log), "");
    const std::string killedRun = log.size() > logBefore ? log.substr(logBefore) : "";
    if (killedRun.find(kHeader) == std::string::npos) {
      EXPECT_EQ(killedRun, "") << "the run killed wrote to the log before its header";
      EXPECT_EQ(moved, 0) << "the run killed before its header moved a ROM";
    } else if (sig != SIGKILL) {
      for (const std::string& name : listdir(target)) {
        std::string base = name.rfind("bad_", 0) == 0 ? name.substr(4) : name;
        if (!isromname(name)) continue;
        EXPECT_NE(killedRun.find(" " + base + "\r\n"), std::string::npos)
            << name << " moved, its line not in the log:\n"
            << killedRun;
      }
    }
    bothNames += static_cast<int>(twice.size());

    // The next run finishes the work by itself: it removes the reservations
    // and the copies whose source is still there, and a ROM whole under
    // both names stays once, in the move-to directory.
    RunResult again = runkorvaten(t.path(), args);
    EXPECT_EQ(again.status, 0) << again.out;
    int later = 0, laterReservations = 0;
    checktrees(roms, target, false, later, laterReservations);
    // The next run's header starts a line of its own.
    EXPECT_EQ(brokenlogline(readfile(t / "KORVATEN.LOG")), "");
    EXPECT_EQ(listdir(roms), std::vector<std::string>{"Keep.nes"});
    EXPECT_EQ(readfile(roms + "/Keep.nes"), rombytes("keep"));
    if (testing::Test::HasFailure()) return;
    clear(target);
  }
  std::printf(
      "kill trials with %s: %d of %d runs interrupted, %d temporary copies left by them, %d ROMs "
      "left whole under both names, %d reservations; a whole run takes %lld us\n",
      ::strsignal(sig), interrupted, trials, parts, bothNames, reservations,
      static_cast<long long>(span.count()));
}

}  // namespace

// A move's commit holds Ctrl-C back only while it lasts: after every kind of
// move (a rename, a file copied to another file system, a link made anew
// there) a Ctrl-C still ends the run. The run is caught in its closing key
// wait, on a pipe that never delivers a key.
TEST(Kill, CtrlCAfterEveryKindOfMoveEndsTheRun) {
  if (underrunner()) GTEST_SKIP() << "POSIX links and signals";
  TempDir t;
  // On /dev/shm whatever the stage's other directory is: links are made
  // there, which a memory card's file system cannot hold.
  struct stat here, shm;
  const bool across = ::stat(t.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                      here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
  const struct {
    const char* what;
    bool link;
    bool across;
  } cases[] = {
      {"a rename", false, false}, {"a file copied", false, true}, {"a link made anew", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.across && !across) {
      std::printf("%s: /dev/shm is not a writable file system of its own here, case skipped\n",
                  c.what);
      continue;
    }
    TempDir work;
    writefile(work / "h.xml", "x");
    if (c.link) {
      writefile(work / "a.bin", rombytes("linked"));
      ASSERT_EQ(::symlink("a.bin", (work / "a.nes").c_str()), 0);
    } else {
      writefile(work / "a.nes", rombytes("moved"));
    }
    const std::string target = "/dev/shm/korvaten-ctrlc-" + std::to_string(::getpid());
    const std::vector<std::string> args = {c.across ? "-m" + target : "-r*_bad.*"};
    int key[2];
    ASSERT_EQ(::pipe(key), 0);
    pid_t pid = startkorvaten(work.path(), args, -1, -1, key[0]);
    ::close(key[0]);
    ASSERT_GT(pid, 0);
    // The closing lines in the log: the run is at, or next to, its key wait.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log;
    while (std::chrono::steady_clock::now() < limit) {
      log = readfile(work / "KORVATEN.LOG");
      if (log.size() >= 6 && log.substr(log.size() - 6) == "\r\n\r\n\r\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(log.find("MISSING\t"), std::string::npos) << log;
    ::kill(pid, SIGINT);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() >= limit) {
      ADD_FAILURE() << "the run went on after Ctrl-C";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    ::close(key[1]);
    EXPECT_FALSE(exists(work / "a.nes"));
    if (c.across) {
      EXPECT_TRUE(exists(target + "/a.nes"));
      ::unlink((target + "/a.nes").c_str());
      ::rmdir(target.c_str());
    }
  }
}

TEST(Kill, SigkillLeavesEveryRomWholeOnce) { killtrials(SIGKILL); }
TEST(Kill, SigintRemovesTheTemporaryCopy) { killtrials(SIGINT); }
TEST(Kill, SigtermRemovesTheTemporaryCopy) {
  if (underrunner()) GTEST_SKIP() << "Wine gives a Windows program no event for SIGTERM";
  killtrials(SIGTERM);
}
