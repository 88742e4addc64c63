// The overlap sweep: two runs over the same folders at once. For every way
// of disposing on every rename path (the crash sweep's table), a first run is
// stopped (SIGSTOP, as Ctrl-Z or kill -STOP stops it) at each counted call of
// its validation pass in turn; a second run goes to its end meanwhile, with
// the same command line or as a plain check (no -r, no -m); then the first
// is continued. A live run's files are its own: the second run leaves every
// leftover of the first as it is (nothing recovered, a "Kept: " line for
// each it saw), never hangs on the stopped run, and ends with success or,
// where it met a file the first had under way, the move message (or the
// open message, for a ROM the other took away once listed); the first,
// continued, ends so too. Then every ROM is whole under one ROM name, the
// log is whole lines naming every ROM acted on, and a third run finishes the
// work, as after the crash sweep.
//
// The first run is stopped only once its recovery at the start is behind it
// (a run that finds leftovers holds its folders' locks exclusively while it
// recovers them, and a second run waits for that): the sweep starts at the
// first report line the log gets.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/sweep.h"

namespace {

using namespace sweeps;

const char kMoveFailed[] = "Error: Could not move mis-matched .NES file.";
// A run that listed a ROM another run then renamed or moved away finds no
// file of that name to open: it stops there, as for any ROM gone.
const char kOpenFailed[] = "Error: Could not open the .NES file.";
// How long a run may take before it counts as hung; a run of the fixture
// takes milliseconds, under AddressSanitizer too.
const double kHangSeconds = 10;
// A case stops after this many hangs: each costs the time above.
const int kMostHangs = 3;

// The first counted call of the validation pass: the log's first write
// after its header.
std::size_t validationstart(const std::vector<std::string>& calls) {
  bool header = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    if (c.rfind("write ", 0) == 0 && c.find("KORVATEN.LOG") != std::string::npos) {
      if (header) return i + 1;
      header = true;
    }
  }
  return calls.size() + 1;
}

// Waits until the run is stopped (true) or has ended (false, its outcome in
// o); one still going after the limit is killed and comes back hung.
bool waitstopped(const Fixture& f, int pid, Outcome& o) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangSeconds);
  for (;;) {
    int status = 0;
    const int got = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (got == pid && WIFSTOPPED(status)) return true;
    if (got == pid) {
      o.fired = readfile(f.t / "fired1");
      o.out = readfile(f.t / "out1");
      o.exited = WIFEXITED(status);
      o.status = o.exited ? WEXITSTATUS(status) : -1;
      o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      o.hung = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The leftovers of the working and move-to directories: "W/<name>" or
// "M/<name>", and what identifies each (file, size).
std::map<std::string, std::string> leftovers(const Fixture& f) {
  std::map<std::string, std::string> found;
  for (const std::string& dir : {f.work, f.moveTo}) {
    if (dir.empty()) continue;
    for (const std::string& name : listdir(dir)) {
      std::string base;
      struct stat st;
      if (isromname(name) || leftoverkind(name, base).empty() ||
          ::lstat((dir + "/" + name).c_str(), &st) != 0)
        continue;
      // Not the change time: a ".case" name may be another link of a ROM
      // name that the other run may take, which changes it.
      found[(dir == f.work ? "W/" : "M/") + name] =
          std::to_string(st.st_ino) + " " + std::to_string(st.st_size);
    }
  }
  return found;
}

// The lines of text that begin with lead.
std::vector<std::string> linesled(const std::string& text, const std::string& lead) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, lead.size(), lead) == 0) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// How a run that ended beside another ended: success, the move message, or
// (a ROM the other took away after it was listed) the open message.
// The problem, or "" when it is either.
std::string endof(const char* which, const Outcome& o, bool mayFailToMove) {
  if (o.hung)
    return std::string(which) + " hung (killed after " + std::to_string(kHangSeconds) + " s)";
  if (!o.exited) return std::string(which) + " ended by signal " + std::to_string(o.signal);
  if (o.status == 0) return "";
  if (o.status == 1 && mayFailToMove &&
      (o.out.find(kMoveFailed) != std::string::npos ||
       o.out.find(kOpenFailed) != std::string::npos))
    return "";
  std::string last = o.out;
  const std::size_t error = last.rfind("Error: ");
  if (error != std::string::npos) last = last.substr(error, last.find('\n', error) - error);
  return std::string(which) + " exited " + std::to_string(o.status) + ": " + last;
}

// What one trial found, by who is at fault: a second run beside the live
// first (the plain check, the same command line), or the end (the first run
// continued, what the folders hold, the third run).
struct Found {
  std::vector<std::string> plain, same, end;
};

// A second run that went to its end while the first was stopped: its own
// end; the first run's leftovers (before, as the second run found them;
// after, as it left them) each untouched and each it looked at told in a
// "Kept: " line of console and log; nothing recovered.
void checkbeside(const char* which, const Outcome& o, const Fixture& f,
                 const std::map<std::string, std::string>& before,
                 const std::map<std::string, std::string>& after, bool plain,
                 std::vector<std::string>& problems) {
  const std::string e = endof(which, o, !plain);
  if (!e.empty()) problems.push_back(e);
  for (const std::string& line : linesled(o.out, "Recovered: "))
    problems.push_back(std::string(which) + ", beside a live run: " + line);
  const std::string log = readfile(f.t / "KORVATEN.LOG");
  const std::vector<std::string> kept = linesled(o.out, "Kept: ");
  for (const auto& [name, identity] : before) {
    const auto now = after.find(name);
    if (now == after.end())
      problems.push_back(std::string(which) + " removed " + name + ", the live run's");
    else if (now->second != identity)
      problems.push_back(std::string(which) + " changed " + name + ", the live run's");
    // A plain check looks in the working directory alone.
    if (name[0] == 'M' && plain) continue;
    bool told = false;
    for (const std::string& line : kept)
      told = told || (line.find(name.substr(2)) != std::string::npos &&
                      log.find(line + "\r\n") != std::string::npos);
    if (!told)
      problems.push_back(std::string("no \"Kept: \" line on console and log for ") + name + " " +
                         which + " saw");
  }
}

// One trial: the first run stopped at call n; a plain check, then a run of
// the same command line, each to its end; the first continued; the checks
// and the third run. (A plain check changes nothing, as checkbeside makes
// sure, so the run after it meets what it would have met alone.) False when
// the first run ended before call n.
bool trial(const Case& c, const std::string& rules, const std::vector<std::string>& calls, long n,
           Found& found, int& hangs) {
  Fixture f(c.mode);
  const std::string stop = std::to_string(n) + ":STOP";
  const int first = startprogram(f, f.args, rules, stop, "1");
  Outcome o1;
  if (!waitstopped(f, first, o1)) {
    if (o1.hung) {
      ++hangs;
      found.end.push_back("the first run hung before call " + std::to_string(n));
    }
    return o1.hung;
  }
  // What the first run has under way, as the second runs find it.
  const std::map<std::string, std::string> before = leftovers(f);
  const Outcome plain =
      waitprogram(f, startprogram(f, {f.args[0]}, rules, "", "2"), "2", kHangSeconds);
  const std::map<std::string, std::string> afterPlain = leftovers(f);
  checkbeside("the plain check", plain, f, before, afterPlain, true, found.plain);
  const Outcome same = waitprogram(f, startprogram(f, f.args, rules, "", "3"), "3", kHangSeconds);
  const std::map<std::string, std::string> afterSame = leftovers(f);
  checkbeside("the second run", same, f, before, afterSame, false, found.same);
  hangs += plain.hung + same.hung;
  ::kill(first, SIGCONT);
  o1 = waitprogram(f, first, "1", kHangSeconds);
  hangs += o1.hung;
  std::vector<std::string>& problems = found.end;
  checkmet(o1, calls, n, problems);
  const std::string e1 = endof("the first run", o1, true);
  if (!e1.empty()) problems.push_back(e1);

  // Every ROM whole under one ROM name; nothing under way any more.
  const Census now = lookat(f, problems);
  checklog(f, now, problems);
  for (std::size_t i = 0; i < roms().size(); ++i) {
    const Rom& rom = roms()[i];
    const std::size_t files = copies(now.at[i]);
    int named = 0;
    for (const Entry& e : now.at[i]) named += isromname(e.name);
    if (files == 0)
      problems.push_back(rom.name + " lost");
    else if (files > 1)
      problems.push_back(rom.name + " " + std::to_string(files) + " times");
    else if (named != 1)
      problems.push_back(rom.name + " under " + std::to_string(named) + " ROM names");
  }
  if (now.parts > 0) problems.push_back("a .part left after the runs ended");
  if (now.cases > 0) problems.push_back("a .case left after the runs ended");
  // A reservation stays only beside a copy whose source could not be
  // removed, and that run ended with the move message.
  const bool moveFailed = o1.out.find(kMoveFailed) != std::string::npos ||
                          same.out.find(kMoveFailed) != std::string::npos;
  if (!now.resv.empty() && !moveFailed)
    problems.push_back("a .resv left though every run succeeded");
  checknext(f, rules, c.mode, now, problems);
  if (!found.plain.empty() || !found.same.empty() || !found.end.empty())
    found.end.push_back("replay the first run: " + replaycommand(f, rules, stop));
  return true;
}

void overlapsweep(const Case& c) {
  const auto started = std::chrono::steady_clock::now();
  const std::string rules = rulesfor(c.mode, c.path);
  const std::vector<std::string> calls = tracecalls(c.mode, rules);
  const std::size_t begin = validationstart(calls);
  int points = 0, hangs = 0, failed = 0, plainFailed = 0, sameFailed = 0, endFailed = 0;
  long n = static_cast<long>(begin);
  for (; hangs < kMostHangs; ++n) {
    Found found;
    if (!trial(c, rules, calls, n, found, hangs)) break;
    ++points;
    // (The end has a replay line whenever anything failed.)
    if (found.end.empty()) continue;
    plainFailed += !found.plain.empty();
    sameFailed += !found.same.empty();
    endFailed += found.end.size() > 1;
    std::string text;
    for (const auto* list : {&found.plain, &found.same, &found.end})
      for (const std::string& p : *list) text += "\n    " + p;
    // The first failures in full; the rest by their first problem.
    if (failed++ >= 3) text = text.substr(0, text.find('\n', 1));
    ADD_FAILURE() << casename(c) << " stopped at N=" << n << " (" << callat(calls, n)
                  << "):" << text;
  }
  if (hangs >= kMostHangs)
    ADD_FAILURE() << casename(c) << ": " << hangs << " runs hung; the sweep stopped at N=" << n;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "overlap sweep %s: %d stop points (calls %zu-%ld of %zu), %d runs, %d failed (a plain check "
      "beside: %d, the same command line beside: %d, the end: %d), %d hung, %.1f s\n",
      casename(c).c_str(), points, begin, n - 1, calls.size(), 4 * points + 1, failed, plainFailed,
      sameFailed, endFailed, hangs, seconds);
  testing::Test::RecordProperty("stop_points", points);
  EXPECT_GT(points, 0);
}

class OverlapSweep : public testing::TestWithParam<Case> {};

}  // namespace

// A run stopped at each call of its validation pass, another run to its end
// meanwhile: neither touches the other's files, no ROM is lost, and a third
// run finishes the work.
TEST_P(OverlapSweep, SecondRunWhileTheFirstIsStopped) {
  std::string why;
  if (!available(GetParam().mode, why)) GTEST_SKIP() << why;
  overlapsweep(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, OverlapSweep, testing::ValuesIn(allcases()),
                         [](const testing::TestParamInfo<Case>& c) { return casename(c.param); });
