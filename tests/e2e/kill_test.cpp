// A run that moves ROMs to another file system, killed at random instants:
// whatever the instant, every ROM is whole, exactly once, under its old or
// its new name, no ROM-named file is partial, Ctrl-C and SIGTERM leave no
// temporary file and a log of whole lines that names every ROM moved, and
// the next run finishes the work by itself (what SIGKILL left included: a
// temporary copy, a reservation, a ROM whole under both names), its header
// on a line of its own. On a memory card (FAT, exFAT through FUSE), renames
// in place, new letter cases and moves inside the card are killed the same
// way.
//
// The instants come from a seed printed with each test; KORVATEN_TEST_SEED
// replays them (see TestSeed).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// How many times text holds what.
std::size_t countof(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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

// An empty file named "*.resv": the reservation of a final name that
// SIGKILL left. Anything else of that name is a failure.
bool isreservation(const std::string& path, const std::string& name) {
  struct stat st;
  if (!endswith(name, ".resv") || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  EXPECT_EQ(st.st_size, 0) << "a reservation that is not empty";
  return true;
}

// What the two directories hold: each ROM must be there exactly once, whole,
// under a name that fits it; other entries are temporary copies in the
// target and reservations (empty "*.resv" files) in either, allowed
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

// The line a run ended by sig leaves in the log, up to what it says of a
// file under way: under Wine SIGINT arrives as a console Ctrl-C event.
std::string interruptedline(int sig) {
  if (underrunner()) return "Interrupted by Ctrl-C: this run did not finish";
  const char* name = sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                     : sig == SIGHUP  ? "SIGHUP"
                                      : "SIGQUIT";
  return "Interrupted by signal " + std::to_string(sig) + " (" + name +
         "): this run did not finish";
}

// What the interrupted line adds when the handler removed the copy of a
// move under way.
const std::string kNotMoved = " was not moved (its unfinished copy was removed).";

// The last line of a log, without its line end.
std::string lastline(const std::string& log) {
  if (log.size() < 2) return "";
  std::size_t from = log.rfind("\r\n", log.size() - 3);
  from = from == std::string::npos ? 0 : from + 2;
  return log.substr(from, log.size() - 2 - from);
}

// Checks the log of a run that sig ended (what it added to the log): a run
// that did not finish (no three empty lines at its end) ends with the
// interrupted line of its own; where that line says a file was not moved,
// the file is still in the working directory (under its name or the mask's)
// and nothing of it in the target. Returns whether it said so.
bool checkinterrupted(int sig, const std::string& killedRun, const std::string& roms,
                      const std::string& target, const std::string& maskPrefix) {
  if (killedRun.find(kHeader) == std::string::npos) return false;
  const bool finished =
      killedRun.size() >= 6 && killedRun.substr(killedRun.size() - 6) == "\r\n\r\n\r\n";
  const std::string last = lastline(killedRun);
  const std::string expected = interruptedline(sig);
  if (finished && last.rfind(expected, 0) != 0) return false;
  EXPECT_EQ(last.substr(0, expected.size()), expected) << killedRun;
  if (last.size() < expected.size() + 2 + kNotMoved.size() ||
      last.compare(last.size() - kNotMoved.size(), kNotMoved.size(), kNotMoved) != 0) {
    const bool plain = last == expected + ".";
    const std::string unsure = " may or may not have been renamed or moved.";
    const bool underway = last.size() > unsure.size() &&
                          last.compare(last.size() - unsure.size(), unsure.size(), unsure) == 0;
    EXPECT_TRUE(plain || underway) << last;
    return false;
  }
  const std::string name =
      last.substr(expected.size() + 2, last.size() - expected.size() - 2 - kNotMoved.size());
  EXPECT_TRUE(exists(roms + "/" + name) || exists(roms + "/" + maskPrefix + name))
      << name << " said not moved, and it is not in the working directory";
  EXPECT_FALSE(exists(target + "/" + name) || exists(target + "/" + maskPrefix + name))
      << name << " said not moved, and it is in the target";
  return true;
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
  int undone = 0;
  for (int trial = 0; trial < trials; ++trial) {
    fill();
    std::vector<std::string> args = {"-wroms", "-m" + hostpath(target)};
    if (trial % 2 == 0) args.push_back("-rbad_*.*");
    const auto delay =
        std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + ::strsignal(sig) + " after " +
                 std::to_string(delay.count()) + " us" + (trial % 2 == 0 ? " (with -r)" : ""));
    const std::size_t headersBefore = countof(readfile(t / "KORVATEN.LOG"), kHeader);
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
    // An interrupted run never ends with the status of a complete one, once
    // it has begun (its header in the log): before that, under Wine, the
    // system's own handler may end the process with status 0.
    const std::string log = readfile(t / "KORVATEN.LOG");
    if (moved < kRoms && countof(log, kHeader) > headersBefore) {
      EXPECT_NE(status, 0) << "an interrupted run ended with status 0";
    }
    // The log keeps whole lines, and a file's line goes there before its
    // move, so every ROM moved has its line in what the run killed added to
    // the log, whatever the signal. A run killed before its header added
    // nothing and moved nothing: the header comes before any move.
    EXPECT_EQ(brokenlogline(log), "");
    const std::string killedRun = log.size() > logBefore ? log.substr(logBefore) : "";
    if (killedRun.find(kHeader) == std::string::npos) {
      EXPECT_EQ(killedRun, "") << "the run killed wrote to the log before its header";
      EXPECT_EQ(moved, 0) << "the run killed before its header moved a ROM";
    } else {
      for (const std::string& name : listdir(target)) {
        std::string base = name.rfind("bad_", 0) == 0 ? name.substr(4) : name;
        if (!isromname(name)) continue;
        EXPECT_NE(killedRun.find(" " + base + "\r\n"), std::string::npos)
            << name << " moved, its line not in the log:\n"
            << killedRun;
      }
    }
    bothNames += static_cast<int>(twice.size());
    // A run that Ctrl-C or SIGTERM ended says so in the log's last line.
    if (sig != SIGKILL) undone += checkinterrupted(sig, killedRun, roms, target, "bad_");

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
      "left whole under both names, %d reservations, %d copies removed by the handler; a whole "
      "run takes %lld us\n",
      ::strsignal(sig), interrupted, trials, parts, bothNames, reservations, undone,
      static_cast<long long>(span.count()));
}

// Kill trials on a memory card: the working directory on FAT or exFAT
// through FUSE, which take neither RENAME_NOREPLACE nor hard links, so that
// every rename there goes through a reserved name, and a new letter case
// through a name in between. SIGKILL at a random instant; then the next run
// with the same command line finishes the work.
constexpr int kCardRoms = 16;
constexpr int kCardTrials = 100;
// The trials of one mode stop here, however many ran (fusefat is slow).
constexpr std::chrono::seconds kCardBudget(20);

struct CardMode {
  const char* name;
  const char* option;   // the rename or move option
  const char* moveDir;  // the move-to directory, inside the working directory; or null
  // The names a ROM may have, "%" standing for its stem ("Game 3"); those
  // from `firstDone` on are the names of a ROM disposed of. Where the ROM
  // moves, it is disposed of in the move-to directory.
  std::vector<std::string> names;
  std::size_t firstDone;
};

void PrintTo(const CardMode& m, std::ostream* os) { *os << m.name; }

const CardMode kCardModes[] = {
    {"RenameInPlace", "-r*_bad.*", nullptr, {"%.nes", "%_bad.nes", "%_bad_bad.nes"}, 1},
    {"NewLetterCase", "-r*.NES", nullptr, {"%.nes", "%.NES"}, 1},
    {"MoveInside", "-mbad", "bad", {"%.nes"}, 0},
};

// The card's ROMs: small (fusefat writes slowly), each different.
const std::vector<std::string>& cardbodies() {
  static const std::vector<std::string> bytes = [] {
    std::vector<std::string> all;
    for (int i = 0; i < kCardRoms; ++i) {
      std::string body(3000 + 16 * static_cast<std::size_t>(i), '\0');
      std::mt19937 fill(static_cast<unsigned>(100 + i));
      for (char& c : body) c = static_cast<char>(fill());
      all.push_back(rombytes(body));
    }
    return all;
  }();
  return bytes;
}

std::string cardstem(int i) { return "Game " + std::to_string(i); }

// Whether name is one of ROM i's names in mode; with done, one of a ROM
// disposed of.
bool cardnamefits(const CardMode& mode, const std::string& name, int i, bool done) {
  for (std::size_t k = done ? mode.firstDone : 0; k < mode.names.size(); ++k) {
    std::string fitting = mode.names[k];
    fitting.replace(fitting.find('%'), 1, cardstem(i));
    if (name == fitting) return true;
  }
  return false;
}

// Which card ROM a file holds whole, or -1.
int cardrom(const std::string& path) {
  const std::string bytes = readfile(path);
  for (int i = 0; i < kCardRoms; ++i)
    if (bytes == cardbodies()[static_cast<std::size_t>(i)]) return i;
  return -1;
}

// Where the ROMs are after a run: for each, the directories it is whole in
// (the working directory or the move-to one), under a ROM name or a name in
// between a new letter case ("<name>.<16 hex>.case").
struct CardState {
  std::vector<std::vector<std::string>> at = std::vector<std::vector<std::string>>(kCardRoms);
  int cases = 0;
  int reservations = 0;
  int pending = 0;  // ROMs not yet disposed of
  // The ROMs a run has begun to dispose of: renamed or moved, or in between.
  std::vector<bool> begun = std::vector<bool>(kCardRoms, false);
};

// Checks the working directory roms and its move-to directory: every ROM
// whole exactly once, under a name that fits it, and no file under a ROM
// name that is not a whole ROM. A run killed may leave names in between a
// new letter case and reservations (empty "*.resv" files); once
// `settled` (after the next run), none is left and every ROM is disposed of.
CardState checkcard(const CardMode& mode, const std::string& roms, bool settled) {
  CardState state;
  std::vector<std::string> dirs = {roms};
  if (mode.moveDir && exists(roms + "/" + mode.moveDir)) dirs.push_back(roms + "/" + mode.moveDir);
  for (const std::string& dir : dirs) {
    const bool inMoveDir = dir != roms;
    for (const std::string& name : listdir(dir)) {
      const std::string path = dir + "/" + name;
      if (!inMoveDir && name == "Keep.nes") {
        EXPECT_EQ(readfile(path), rombytes("keep"));
        continue;
      }
      if (!inMoveDir && mode.moveDir && name == mode.moveDir) continue;
      if (isreservation(path, name)) {
        EXPECT_FALSE(settled) << "reservation left after the next run: " << path;
        ++state.reservations;
        continue;
      }
      std::string romName = name;
      if (endswith(name, ".case")) {
        const std::string stem = leftoverstem(name, "case");
        EXPECT_TRUE(!inMoveDir && !stem.empty())
            << "not a name in between a new letter case: " << path;
        EXPECT_FALSE(settled) << "a name in between left after the next run: " << path;
        romName = stem.empty() ? name : stem;
        ++state.cases;
      } else if (!isromname(name)) {
        ADD_FAILURE() << "unexpected file " << path;
        continue;
      }
      const int rom = cardrom(path);
      EXPECT_GE(rom, 0) << "a ROM-named file that is no whole ROM: " << path << " ("
                        << readfile(path).size() << " bytes)";
      if (rom < 0) continue;
      EXPECT_TRUE(cardnamefits(mode, romName, rom, false)) << path;
      const bool disposed =
          mode.moveDir ? inMoveDir : romName == name && cardnamefits(mode, name, rom, true);
      EXPECT_TRUE(disposed || !settled) << "not disposed of by the next run: " << path;
      state.pending += !disposed;
      state.begun[static_cast<std::size_t>(rom)] = inMoveDir || romName != cardstem(rom) + ".nes";
      state.at[static_cast<std::size_t>(rom)].push_back(dir);
    }
  }
  for (int i = 0; i < kCardRoms; ++i)
    EXPECT_EQ(state.at[static_cast<std::size_t>(i)].size(), 1u)
        << cardstem(i) << " is there that many times";
  return state;
}

// The checksums of the report lines of a run's console text, each as often
// as it is reported.
std::vector<std::string> reportedcrcs(const std::string& out) {
  std::vector<std::string> crcs;
  for (const char* kind : {" - FOUND\t0x", " - MISSING\t0x"}) {
    const std::string marker = kind;
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1))
      crcs.push_back(out.substr(at + marker.size(), 8));
  }
  std::sort(crcs.begin(), crcs.end());
  return crcs;
}

class KillOnCard : public testing::TestWithParam<CardMode> {};

}  // namespace

// Killed at any instant, a rename or move on the card leaves every ROM whole
// exactly once, under a ROM name or (a new letter case) a name in between,
// never a file under a ROM name that is not a whole ROM, and a log of whole
// lines that has the line of every ROM it began to dispose of; the next run
// with the same command line recovers what the kill left, reports every
// ROM of the working directory once, succeeds, and leaves nothing behind.
TEST_P(KillOnCard, SigkillThenTheNextRunFinishes) {
  const CardMode& mode = GetParam();
  if (underrunner()) GTEST_SKIP() << "POSIX signals and FUSE";
  {
    TempDir probe;
    if (haslinks(probe.path()))
      GTEST_SKIP() << "the test directory's file system takes hard links; these trials are for "
                      "one that does not (FAT, exFAT through FUSE: KORVATEN_TEST_DIR on a card)";
  }
  // The log stays off the card: fusefat refuses to append to a small file
  // (EPERM), so a second run there could not write its log.
  const char* tmp = std::getenv("TMPDIR");
  TempDir logs(tmp && *tmp ? tmp : "/tmp");
  TestSeed seed;
  std::mt19937_64 random(seed.value());

  // A card of the mode's ROMs and one listed ROM that stays.
  auto makecard = [&](const TempDir& t) {
    const std::string roms = t / "roms";
    makedir(roms);
    writefile(roms + "/Keep.nes", rombytes("keep"));
    for (int i = 0; i < kCardRoms; ++i)
      writefile(roms + "/" + cardstem(i) + ".nes", cardbodies()[static_cast<std::size_t>(i)]);
    return roms;
  };
  writefile(logs / "h.xml", hex8(crcof("keep")));
  std::vector<std::string> keepCrc = {hex8(crcof("keep"))};

  // One whole run gives the span the instants are drawn from.
  std::chrono::microseconds span;
  {
    TempDir t;
    const std::string roms = makecard(t);
    const auto began = std::chrono::steady_clock::now();
    RunResult whole = runkorvaten(logs.path(), {"-w" + roms, mode.option});
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 began);
    ASSERT_EQ(whole.status, 0) << whole.out;
    checkcard(mode, roms, true);
  }
  if (testing::Test::HasFailure()) return;

  const auto began = std::chrono::steady_clock::now();
  int trials = 0, interrupted = 0, partWay = 0, cases = 0, reservations = 0;
  while (trials < kCardTrials && std::chrono::steady_clock::now() - began < kCardBudget) {
    TempDir t;
    const std::string roms = makecard(t);
    const std::vector<std::string> args = {"-w" + roms, mode.option};
    const auto delay =
        std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trials) + ", SIGKILL after " +
                 std::to_string(delay.count()) + " us");
    ++trials;
    const std::size_t logBefore = readfile(logs / "KORVATEN.LOG").size();
    pid_t pid = startkorvaten(logs.path(), args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    const CardState left = checkcard(mode, roms, false);
    // A file's report line goes to the log before it is renamed or moved:
    // every ROM the run killed began to dispose of has its line there.
    const std::string log = readfile(logs / "KORVATEN.LOG");
    const std::string killedRun = log.size() > logBefore ? log.substr(logBefore) : "";
    EXPECT_EQ(brokenlogline(log), "");
    for (int i = 0; i < kCardRoms; ++i) {
      if (!left.begun[static_cast<std::size_t>(i)]) continue;
      EXPECT_NE(killedRun.find(" " + cardstem(i) + ".nes\r\n"), std::string::npos)
          << cardstem(i) << " renamed or moved, its line not in the log:\n"
          << killedRun;
    }
    cases += left.cases;
    reservations += left.reservations;
    // The next run reports what is in the working directory: the listed ROM
    // and every ROM not yet in the move-to directory, each once.
    std::vector<std::string> expected = keepCrc;
    for (std::size_t r = 0; r < kCardRoms; ++r)
      if (left.at[r].size() == 1 && left.at[r][0] == roms)
        expected.push_back(hex8(crcof(cardbodies()[r].substr(16))));
    std::sort(expected.begin(), expected.end());
    interrupted += left.pending > 0 || left.cases > 0 || left.reservations > 0;
    // Part-way: after its first rename or move began, before its last ended.
    partWay += left.cases > 0 || left.reservations > 0 ||
               (left.pending > 0 &&
                std::find(left.begun.begin(), left.begun.end(), true) != left.begun.end());

    RunResult again = runkorvaten(logs.path(), args);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(reportedcrcs(again.out), expected) << again.out;
    checkcard(mode, roms, true);
    EXPECT_EQ(brokenlogline(readfile(logs / "KORVATEN.LOG")), "");
    if (testing::Test::HasFailure()) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::printf(
      "kill trials on the card, %s: %d trials in %.1f s (seed %u), %d runs interrupted, %d of "
      "them part-way through the ROMs, %d names in between a new letter case and %d "
      "reservations left by them; a whole run takes %lld us\n",
      mode.name, trials, static_cast<double>(took.count()) / 1000, seed.value(), interrupted,
      partWay, cases, reservations, static_cast<long long>(span.count()));
}

INSTANTIATE_TEST_SUITE_P(Modes, KillOnCard, testing::ValuesIn(kCardModes),
                         [](const testing::TestParamInfo<CardMode>& m) { return m.param.name; });

// A move's commit holds Ctrl-C back only while it lasts: after every kind of
// move (a rename, a file copied to another file system, a link made anew
// there) a Ctrl-C still ends the run, and ends it as interrupted, never with
// the status of a complete run: by SIGINT on Linux; with status 1 on Windows,
// where Wine delivers SIGINT as a console Ctrl-C event (no links there). The
// run is caught in its closing key wait, on a pipe that never delivers a key.
TEST(Kill, CtrlCAfterEveryKindOfMoveEndsTheRun) {
  const bool wine = underrunner();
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
    if (c.link && wine) {
      std::printf("%s: no POSIX link for a Windows program, case skipped\n", c.what);
      continue;
    }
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
    const std::vector<std::string> args = {c.across ? "-m" + hostpath(target) : "-r*_bad.*"};
    int key[2];
    ASSERT_EQ(::pipe(key), 0);
    pid_t pid = startkorvaten(work.path(), args, -1, -1, key[0]);
    ::close(key[0]);
    ASSERT_GT(pid, 0);
    // The closing lines in the log: the run is at, or next to, its key wait.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(wine ? 30 : 10);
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
    } else if (wine) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    ::close(key[1]);
    // The run had finished: its log ends as a finished run's, with no line
    // of an interrupted one.
    log = readfile(work / "KORVATEN.LOG");
    EXPECT_EQ(log.substr(log.size() >= 6 ? log.size() - 6 : 0), "\r\n\r\n\r\n") << log;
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

// A run ended by a fatal signal part-way leaves a line of its own as the
// log's last, after whole lines only, naming the signal (under Wine the
// Ctrl-C event): the log tells it from a run that finished or failed. The
// run is caught part-way by its console, a pipe nobody reads: once the pipe
// is full the run waits in a console write, its log lines whole. With -r,
// the run waits to write out the console before a rename, and nothing is
// under way yet.
TEST(Kill, AnInterruptedRunEndsItsLogWithALineOfItsOwn) {
  // Measured: Wine 8 gives a Windows program blocked in a write to a full
  // pipe no Ctrl-C event (the run goes on until killed); the Windows
  // handler's status is tested at the key wait (CtrlCAfterEveryKindOfMove).
  if (underrunner()) GTEST_SKIP() << "Wine sends no Ctrl-C event to a write blocked on a pipe";
  const bool wine = false;
  TempDir t;
  constexpr int kFiles = 3000;  // far more lines than a pipe holds
  makedir(t / "roms");
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "roms/r%04d.nes", i);
    writefile(t / name, rombytes("rom " + std::to_string(i)));
  }
  writefile(t / "h.xml", "none listed");
  const struct {
    int sig;
    const char* mask;
  } cases[] = {{SIGINT, nullptr}, {SIGTERM, nullptr}, {SIGHUP, nullptr}, {SIGINT, "-r*_bad.*"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.sig)) + (c.mask ? " with -r" : ""));
    if (wine && c.sig != SIGINT) {
      std::printf("%s: Wine gives a Windows program no event for it, case skipped\n",
                  ::strsignal(c.sig));
      continue;
    }
    const std::size_t before = readfile(t / "KORVATEN.LOG").size();
    std::vector<std::string> args = {"-wroms"};
    if (c.mask) args.push_back(c.mask);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = startkorvaten(t.path(), args, out[1]);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    // The log grows until the console blocks the run, then stands still.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(wine ? 60 : 20);
    std::size_t size = 0;
    int still = 0;
    while (std::chrono::steady_clock::now() < limit && still < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::size_t now = readfile(t / "KORVATEN.LOG").size();
      still = now == size && now > before ? still + 1 : 0;
      size = now;
    }
    ::kill(pid, c.sig);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wine ? 30 : 10);
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(out[0]);
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the run went on after the signal";
      return;
    }
    if (wine) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    }
    const std::string log = readfile(t / "KORVATEN.LOG");
    const std::string run = log.substr(before);
    EXPECT_EQ(brokenlogline(log), "");
    ASSERT_EQ(run.rfind(kHeader, 0), 0u) << run.substr(0, 200);
    // Part-way: some report lines, not all, then the line of its own.
    EXPECT_NE(run.find(" - MISSING\t0x"), std::string::npos);
    EXPECT_EQ(run.find(std::to_string(kFiles) + " / " + std::to_string(kFiles)), std::string::npos);
    EXPECT_EQ(lastline(run), interruptedline(c.sig) + ".");
    // Every file renamed has its line; the one whose line came last may
    // wait for its rename.
    if (c.mask) {
      for (const std::string& name : listdir(t / "roms")) {
        if (name.find("_bad") == std::string::npos) continue;
        const std::string old = name.substr(0, name.find("_bad")) + ".nes";
        EXPECT_NE(run.find(" " + old + "\r\n"), std::string::npos) << name;
      }
      // The folder as it was, for the next case.
      for (const std::string& name : listdir(t / "roms")) {
        const std::size_t bad = name.find("_bad");
        if (bad == std::string::npos) continue;
        ASSERT_EQ(::rename((t / "roms/" + name).c_str(),
                           (t / "roms/" + name.substr(0, bad) + ".nes").c_str()),
                  0);
      }
    }
  }
}

// Ctrl-C while a mis-matched file is copied to another file system: the
// handler removes the copy, and the line of its own says that the file
// whose line is already in the log was not moved. The copy is caught by its
// temporary name in the target; should the signal come late (the copy done,
// the move committed), the line says it does not know, and the trial is
// made again.
TEST(Kill, CtrlCDuringACopySaysTheFileWasNotMoved) {
  TempDir t;
  if (!otherfsdiffers(t.path()))
    GTEST_SKIP() << otherfs()
                 << " is not a writable file system of its own here: no move across file systems";
  TempDir other(otherfs());
  makedir(t / "roms");
  writefile(t / "h.xml", "none listed");
  // Large enough that the copy lasts while the test looks for it.
  const std::string rom = rombytes(std::string(64u << 20, 'x'));
  writefile(t / "roms/Big (USA).nes", rom);
  const std::vector<std::string> args = {"-wroms", "-m" + hostpath(other.path())};
  bool caught = false;
  for (int trial = 0; trial < 5 && !caught; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::size_t before = readfile(t / "KORVATEN.LOG").size();
    pid_t pid = startkorvaten(t.path(), args);
    ASSERT_GT(pid, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool copying = false;
    while (!copying && std::chrono::steady_clock::now() < limit) {
      for (const std::string& name : listdir(other.path()))
        copying = copying || (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0);
      if (!copying) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string run = readfile(t / "KORVATEN.LOG").substr(before);
    EXPECT_EQ(brokenlogline(run), "");
    caught = checkinterrupted(SIGINT, run, t / "roms", other.path(), "");
    // No copy is left; the ROM is whole in one place. Moved after all: it
    // goes back for the next trial.
    const std::vector<std::string> left = listdir(other.path());
    if (left.empty()) {
      EXPECT_EQ(readfile(t / "roms/Big (USA).nes"), rom);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"Big (USA).nes"});
      EXPECT_FALSE(caught);
      EXPECT_EQ(readfile(other / "Big (USA).nes"), rom);
      ::unlink((other / "Big (USA).nes").c_str());
      writefile(t / "roms/Big (USA).nes", rom);
    }
    if (caught) {
      EXPECT_EQ(lastline(run), interruptedline(SIGINT) + "; Big (USA).nes" + kNotMoved);
    }
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(caught) << "no Ctrl-C came while the copy was under way in 5 trials";
}
