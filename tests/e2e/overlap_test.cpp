// Two runs over the same folders at once, as a user who starts the same
// command twice: no ROM is lost or doubled, the log stays whole lines, each
// run ends with success or, where the other took its file, the move
// message, and a third run finishes the work.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

constexpr int kRoms = 200;
const char kMoveFailed[] = "Error: Could not move mis-matched .NES file.";
// A ROM listed, then taken away by the other run before its turn.
const char kOpenFailed[] = "Error: Could not open the .NES file.";
const char kNoRoms[] = "Error: There are no .NES files in the working directory.";

// The ROM k's bytes: the header, 4 KiB that differ from every other's.
std::string rom(int k) {
  std::string body(4096, '\0');
  unsigned x = 2654435761u * static_cast<unsigned>(k + 1);
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return rombytes(body);
}

std::string romname(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "game%03d.nes", k);
  return name;
}

struct Ended {
  int status = -1;  // exit status, -1 for a signal
  std::string out;
};

Ended waitfor(pid_t pid, const std::string& out) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readfile(out)};
}

// Starts the run with its console on the file out.
pid_t start(const TempDir& t, const std::vector<std::string>& args, const std::string& out) {
  writefile(out, "");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  const pid_t pid = startkorvaten(t.path(), args, fd);
  ::close(fd);
  return pid;
}

// Where each ROM is (the working and move-to directories' ROM names) and
// whatever else they hold: the problems.
std::vector<std::string> census(const std::string& work, const std::string& moveTo,
                                bool leftoversAllowed) {
  std::map<std::string, int> byBytes;
  std::vector<std::string> problems;
  for (const std::string& dir : {work, moveTo}) {
    if (!exists(dir)) continue;
    for (const std::string& name : listdir(dir)) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".nes")
        ++byBytes[readfile(dir + "/" + name)];
      else if (!leftoversAllowed && !(dir == work && name == "out"))
        problems.push_back(dir + "/" + name + " left");
    }
  }
  int lost = 0, twice = 0;
  for (int k = 0; k < kRoms; ++k) {
    const auto found = byBytes.find(rom(k));
    const int n = found == byBytes.end() ? 0 : found->second;
    lost += n == 0;
    twice += n > 1;
  }
  if (lost > 0) problems.push_back(std::to_string(lost) + " ROMs under no name");
  if (twice > 0) problems.push_back(std::to_string(twice) + " ROMs twice");
  return problems;
}

// How a run ended: success; the move message, where it met a file the other
// run took (the open message, where the other took it before its turn);
// or, having found no ROM (the other run took them all), the
// message for that.
std::string endof(const char* which, const Ended& e) {
  if (e.status == 0 || (e.status == 1 && (e.out.find(kMoveFailed) != std::string::npos ||
                                          e.out.find(kOpenFailed) != std::string::npos ||
                                          e.out.find(kNoRoms) != std::string::npos)))
    return "";
  const std::size_t error = e.out.rfind("Error: ");
  return std::string(which) + (e.status < 0 ? " ended by a signal" : " failed") +
         (error == std::string::npos ? ""
                                     : ": " + e.out.substr(error, e.out.find('\n', error) - error));
}

}  // namespace

// Run A moves 200 mis-matched ROMs to another file system; run B, the same
// command line, starts while A is under way (at once, then later each
// trial, across the time A takes alone). A few seconds of trials.
TEST(Overlap, SameMoveAcrossTwiceAtOnceLosesNothing) {
  if (underrunner()) GTEST_SKIP() << "two runs of a Windows build under Wine at once";
  TempDir probe;
  if (!otherfsdiffers(probe.path()))
    GTEST_SKIP() << otherfs() << " is not another writable file system than " << probe.path();
  const auto began = std::chrono::steady_clock::now();
  double alone = 0;  // seconds a run takes alone, from the first trial
  int trials = 0, tookOver = 0;
  for (; trials < 40; ++trials) {
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (trials >= 4 && spent > 3) break;
    SCOPED_TRACE("trial " + std::to_string(trials));
    TempDir t, other(otherfs());
    const std::string work = t / "roms", moveTo = other / "out";
    makedir(work);
    for (int k = 0; k < kRoms; ++k) writefile(work + "/" + romname(k), rom(k));
    writefile(t / "h.xml", "none");
    const std::vector<std::string> args = {"-wroms", "-fh.xml", "-m" + moveTo};
    const auto startA = std::chrono::steady_clock::now();
    const pid_t a = start(t, args, t / "a.out");
    Ended b;
    if (trials == 0) {
      // The first trial measures A alone, B after it: the delays to come.
      const Ended ea = waitfor(a, t / "a.out");
      alone = std::chrono::duration<double>(std::chrono::steady_clock::now() - startA).count();
      ASSERT_EQ(ea.status, 0) << ea.out;
      continue;
    }
    // Trial k starts B at (k - 1) / 8 of A's time alone, round and round.
    std::this_thread::sleep_for(std::chrono::duration<double>(alone * ((trials - 1) % 8) / 8));
    b = waitfor(start(t, args, t / "b.out"), t / "b.out");
    const Ended ea = waitfor(a, t / "a.out");
    std::vector<std::string> problems = census(work, moveTo, true);
    for (const std::string& e : {endof("run A", ea), endof("run B", b)})
      if (!e.empty()) problems.push_back(e);
    tookOver += ea.status != 0 || b.status != 0;
    const std::string broken = brokenlogline(readfile(t / "KORVATEN.LOG"));
    if (!broken.empty()) problems.push_back("log line not whole: " + broken);
    // A third run finishes: every ROM moved, nothing left over.
    RunResult c = runkorvaten(t.path(), args);
    if (c.status != 0 && c.out.find(kNoRoms) == std::string::npos)
      problems.push_back("the third run: exit " + std::to_string(c.status) + ": " + c.out);
    for (const std::string& p : census(work, moveTo, false))
      problems.push_back("after a third run: " + p);
    for (const std::string& name : listdir(work))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".nes")
        problems.push_back("after a third run: " + name + " still in the working directory");
    std::string text;
    for (const std::string& p : problems) text += "\n  " + p;
    EXPECT_TRUE(problems.empty()) << "B started " << alone * ((trials - 1) % 8) / 8
                                  << " s after A:" << text;
  }
  std::printf(
      "%d trials of two runs at once (a run alone: %.3f s), %d where a run met a file the other "
      "took\n",
      trials - 1, alone, tookOver);
}
