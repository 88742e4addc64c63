// The crash sweep: a run that disposes of mis-matched ROMs, ended at every
// call of the disposal in turn, for every way of disposing (rename, a change
// of letter case only, move on the same file system and across, rename and
// move) on every way a rename is made (RENAME_NOREPLACE; a hard link where
// the flag is refused; neither, as FAT through FUSE). After each end: no ROM
// lost, none partial under a ROM name, none twice outside the one window a
// move across file systems has (the copy renamed, the source not yet
// removed, the target's name still reserved), leftovers only of the kinds a
// run may leave, in their marked forms (sweep.h), the log whole lines naming every ROM
// acted on; and the next run with the same command line recovers, reports
// every ROM still in the working directory once and finishes the work.
//
// The calls are counted by the preloaded shim (KORVATEN_CRASH_AT, see
// shim.c) in the test build with every file read on the main thread
// (KORVATEN_READERS=0), so that call N is the same call in every run.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/faults/sweep.h"

namespace {

using namespace sweeps;

// Whether a ROM's two copies are the window of a move across file systems:
// one in the working directory, one of the same name in the move-to
// directory, whose name is still reserved.
bool acrosswindow(const Fixture& f, const Census& c, const std::vector<Entry>& at) {
  if (at.size() != 2 || f.moveTo.empty() || f.other == nullptr) return false;
  const Entry& w = at[0].dir == f.work ? at[0] : at[1];
  const Entry& m = at[0].dir == f.work ? at[1] : at[0];
  if (w.dir != f.work || m.dir != f.moveTo || w.name != m.name) return false;
  return c.resv.count(f.moveTo + "/" + m.name) != 0;
}

// The checks after a run that a signal ended. withoutPart: no .part may be
// left (a caught signal removes it).
Census checkended(const Fixture& f, bool withoutPart, std::vector<std::string>& problems) {
  Census c = lookat(f, problems);
  checklog(f, c, problems);
  for (std::size_t i = 0; i < roms().size(); ++i) {
    const Rom& rom = roms()[i];
    const auto& at = c.at[i];
    const std::size_t n = copies(at);
    if (n == 0) problems.push_back(rom.name + " lost");
    if (n == 2 && !acrosswindow(f, c, at))
      problems.push_back(rom.name + " twice" +
                         (f.other ? " (not the window of a move across: no .resv)" : ""));
    if (n > 2) problems.push_back(rom.name + " " + std::to_string(n) + " times");
  }
  if (withoutPart && c.parts > 0) problems.push_back("a .part left after a caught signal");
  return c;
}

// Where the sweep starts: the first counted call that is of the rename
// family (renameat2, rename, link), a mkdir or rmdir, or a write to the log
// after its header (the report line a rename or move appends before it
// acts). Every call from there on is a crash point: the calls before it
// read, and change nothing a disposal has to recover from. With -m it is
// the making of the move-to directory; a few reads follow, harmless.
std::size_t sweepstart(const std::vector<std::string>& calls) {
  bool header = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    const std::string func = c.substr(0, c.find(' '));
    if (func == "renameat2" || func == "rename" || func == "link" || func == "mkdir" ||
        func == "rmdir")
      return i + 1;
    if (func == "write" && c.find("KORVATEN.LOG") != std::string::npos) {
      if (header) return i + 1;
      header = true;
    }
  }
  return calls.size() + 1;
}

// Sweeps the calls of one mode and path: at each N the first signal, and
// for each N every step m of what follows a second signal (sig2 empty: none).
void sweep(const Case& c, const std::string& sig, const std::string& sig2) {
  const auto started = std::chrono::steady_clock::now();
  const std::string rules = rulesfor(c.mode, c.path);
  const std::vector<std::string> calls = tracecalls(c.mode, rules);
  const std::size_t first = sweepstart(calls);
  int points = 0, runs = 0, failed = 0;
  long n = static_cast<long>(first);
  for (;; ++n) {
    bool reached = false;
    for (long m = 1;; ++m) {
      Fixture f(c.mode);
      std::string crash = std::to_string(n) + ":" + sig;
      if (!sig2.empty()) crash += ":" + std::to_string(m) + ":" + sig2;
      const Outcome o = runprogram(f, rules, crash);
      ++runs;
      if (o.fired.find("crash:") == std::string::npos) break;  // the run ended before call n
      reached = true;
      if (m == 1) ++points;
      std::vector<std::string> problems;
      // The call the shim met is the reference run's call n.
      checkmet(o, calls, n, problems);
      const std::string want = callat(calls, n);
      const bool second = o.fired.find("second:") != std::string::npos;
      if (o.exited)
        problems.push_back("exited " + std::to_string(o.status) + " after the signal");
      else if (!sig2.empty() && o.signal != SIGINT)
        problems.push_back("ended by signal " + std::to_string(o.signal) +
                           ": the second signal cut the cleanup short");
      const Census left = checkended(f, !sig2.empty(), problems);
      checknext(f, rules, c.mode, left, problems);
      if (!problems.empty()) {
        std::string text;
        for (const std::string& p : problems) text += "\n    " + p;
        // The first failure tells how to replay one by hand.
        if (failed++ == 0) text += "\n  replay: " + replaycommand(f, rules, crash);
        ADD_FAILURE() << casename(c) << " N=" << n << " (" << want << ")"
                      << (sig2.empty()
                              ? ""
                              : " M=" + std::to_string(m) + (second ? "" : " (no second signal)"))
                      << ":" << text;
      }
      if (sig2.empty() || !second) break;
    }
    if (!reached) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A file system that tells letter case apart renames in one step: no
  // ".case" file is made there.
  std::string note;
  if (c.mode.mask != nullptr && std::strcmp(c.mode.mask, "*.NES") == 0 && !c.mode.folds) {
    TempDir probe;
    note = ignorescase(probe.path()) ? " (the file system ignores case)"
                                     : " (the file system tells case apart: no .case step)";
  }
  std::printf(
      "crash sweep %s %s%s: %d crash points (calls %zu-%ld of %zu), %d runs, %d failed, "
      "%.1f s%s\n",
      casename(c).c_str(), sig.c_str(), sig2.empty() ? "" : ("+" + sig2).c_str(), points, first,
      n - 1, calls.size(), runs, failed, seconds, note.c_str());
  testing::Test::RecordProperty("crash_points", points);
  // The sweep reached the end of the run.
  EXPECT_GT(points, 0);
}

// Ctrl-C then a second signal: across file systems and the rename in place,
// with and without the flag and links.
std::vector<Case> signalcases() {
  std::vector<Case> all;
  for (const Case& c : allcases())
    if ((std::strcmp(c.mode.name, "moveacross") == 0 || std::strcmp(c.mode.name, "rename") == 0) &&
        std::strcmp(c.path.name, "hardlink") != 0)
      all.push_back(c);
  return all;
}

class CrashSweep : public testing::TestWithParam<Case> {};
class SignalSweep : public testing::TestWithParam<Case> {};

}  // namespace

// SIGKILL at each call: the state left is consistent and the next run
// recovers it.
TEST_P(CrashSweep, KilledAtEveryCall) {
  std::string why;
  if (!available(GetParam().mode, why)) GTEST_SKIP() << why;
  sweep(GetParam(), "KILL", "");
}

// SIGINT at each call, and SIGTERM at each step after it (the handler's
// cleanup among them): the temporary copy is gone, the log names every ROM
// acted on, the process ends by the first signal, and the next run recovers.
TEST_P(SignalSweep, CtrlCThenASecondSignal) {
  std::string why;
  if (!available(GetParam().mode, why)) GTEST_SKIP() << why;
  sweep(GetParam(), "INT", "TERM");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashSweep, testing::ValuesIn(allcases()),
                         [](const testing::TestParamInfo<Case>& c) { return casename(c.param); });
INSTANTIATE_TEST_SUITE_P(Modes, SignalSweep, testing::ValuesIn(signalcases()),
                         [](const testing::TestParamInfo<Case>& c) { return casename(c.param); });
