// The key wait in a terminal: whatever signal ends or stops the program
// while it holds the terminal in raw mode, the terminal gets its settings
// back (line editing, echo, Ctrl-C), and a stopped wait takes raw mode up
// again when continued.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

const tcflag_t kCooked = ICANON | ECHO | ISIG;

// The program waiting for a key in a pseudo-terminal of its own. A small
// job-control shell sits between: the program runs as a job in its own
// process group in the terminal's foreground, as under an interactive shell
// (where SIGTSTP can stop it), and the shell's exit status tells how the
// job ended: its exit status, or 128 + the signal that ended it.
struct Session {
  int master = -1;
  pid_t shell = -1;
  pid_t job = -1;
};

// A killPast >= 0 caps the size of every file the job writes, as
// startkorvaten's does.
bool startsession(const TempDir& t, Session& s, const std::vector<std::string>& args = {},
                  long long killPast = -1) {
  int pids[2];
  if (::pipe(pids) != 0) return false;
  s.shell = ::forkpty(&s.master, nullptr, nullptr, nullptr);
  if (s.shell < 0) return false;
  if (s.shell == 0) {
    ::close(pids[0]);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // SIGQUIT leaves no core file
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) ::signal(sig, SIG_DFL);
    ::signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal on and takes it back
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::tcsetpgrp(0, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      if (killPast >= 0 && !capfilesize(killPast, true)) ::_exit(126);
      if (::chdir(t.path().c_str()) != 0) ::_exit(126);
      const char* bin = std::getenv("KORVATEN_BIN");
      std::string program = bin && *bin ? bin : KORVATEN_E2E_BIN;
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(0, job);
    (void)!::write(pids[1], &job, sizeof job);
    int status = 0;
    while (::waitpid(job, &status, 0) < 0) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(pids[1]);
  bool ok = ::read(pids[0], &s.job, sizeof s.job) == static_cast<ssize_t>(sizeof s.job);
  ::close(pids[0]);
  return ok;
}

// The pseudo-terminal's local modes (the master reports the terminal's).
tcflag_t modes(const Session& s) {
  struct termios now;
  if (::tcgetattr(s.master, &now) != 0) return 0;
  return now.c_lflag;
}

// Waits up to 10 s for the condition, reading (and dropping) the program's
// output meanwhile so it never blocks on a full terminal.
template <typename Condition>
bool waitfor(const Session& s, Condition done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    struct pollfd p = {s.master, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      (void)!::read(s.master, buf, sizeof buf);
    }
  }
  return true;
}

bool raw(const Session& s) { return (modes(s) & kCooked) == 0; }
bool cooked(const Session& s) { return (modes(s) & kCooked) == kCooked; }

bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
}

// The shell's exit status: that of the job, or 128 + its signal. A job
// still there after 10 s is killed, and the result is -1.
int finish(Session& s) {
  int status = 0;
  if (!waitfor(s, [&] { return ::waitpid(s.shell, &status, WNOHANG) == s.shell; })) {
    ::kill(s.job, SIGKILL);
    ::waitpid(s.shell, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ThreadSanitizer's run-time holds a signal back until its own safe points,
// so what a signal does to the terminal is tested in the other builds.
bool signalsdeferred() {
#if defined(KORVATEN_TSAN_BUILD)
  return true;
#else
  return false;
#endif
}

void onerom(const TempDir& t) {
  writefile(t / "a.nes", rombytes("a"));
  writefile(t / "h.xml", hex8(crcof("a")));
}

// Reads the output from fd until the process pid has ended and its output
// with it; pid is killed after 20 s. Returns pid's wait status.
int readtotheend(int fd, pid_t pid, std::string& out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  bool ended = false;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[4096];
    ssize_t n = 0;
    bool ready = ::poll(&p, 1, ended ? 200 : 20) > 0;
    if (ready && (n = ::read(fd, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (ended && (!ready || n <= 0)) return status;  // a pipe's end, or a terminal's hang-up
    if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (!ended && std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ended = true;
    }
  }
}

// Whether a move's temporary copy is in dir.
bool copyunderway(const std::string& dir) {
  for (const std::string& name : listdir(dir))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part") return true;
  return false;
}

// A cap on the files the program writes that lets the log grow and kills
// the program in the middle of copying a ROM of 4 MiB.
const long long kKillPast = 1 << 20;

// A ROM of 4 MiB in t/roms, listed nowhere, and a move-to directory on
// another file system; empty when there is none.
std::string slowmoves(const TempDir& t, const TempDir& target) {
  if (!otherfsdiffers(t.path())) return "";
  makedir(t / "roms");
  writefile(t / "roms/big.nes", rombytes(std::string(4u << 20, 'b')));
  writefile(t / "h.xml", "x");
  return target.path();
}

}  // namespace

// While a mis-matched file is moved (the program is killed half-way through
// its copy), a terminal already shows the pieces of its line so far; a pipe
// has been given whole lines only, and every line the log has by then (ROMs
// listed in the hash file among the one moved).
TEST(Terminal, PiecesOnATerminalWholeLinesOnAPipe) {
  if (underrunner()) GTEST_SKIP() << "a POSIX terminal";
  {
    SCOPED_TRACE("terminal");
    TempDir t, target("/dev/shm");
    const std::string to = slowmoves(t, target);
    if (to.empty()) GTEST_SKIP() << "/dev/shm is not a writable file system of its own here";
    Session s;
    ASSERT_TRUE(startsession(t, s, {"-wroms", "-m" + to}, kKillPast));
    std::string out;
    const int status = readtotheend(s.master, s.shell, out);
    ::close(s.master);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXFSZ)
        << "not stopped by the cap on file size: " << out;
    ASSERT_TRUE(copyunderway(to)) << "no move under way";
    EXPECT_EQ(out.substr(out.size() < 8 ? 0 : out.size() - 8), "MISSING\t") << out;
  }
  {
    SCOPED_TRACE("pipe");
    TempDir t, target("/dev/shm");
    const std::string to = slowmoves(t, target);
    std::string listed;
    for (int k = 0; k < 40; ++k) {
      const std::string rom = rombytes("small " + std::to_string(k));
      writefile(t / ("roms/s" + std::to_string(k) + ".nes"), rom);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08X ", static_cast<unsigned>(crcof(rom.substr(16))));
      listed += hex;
    }
    writefile(t / "h.xml", listed);
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    pid_t pid = startkorvaten(t.path(), {"-wroms", "-m" + to}, pipes[1], -1, -1, kKillPast);
    ::close(pipes[1]);
    std::string out;
    const int status = readtotheend(pipes[0], pid, out);
    ::close(pipes[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        << "not stopped by the cap on file size: " << out;
    ASSERT_TRUE(copyunderway(to)) << "no move under way";
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    std::string logged;
    for (char c : readfile(t / "KORVATEN.LOG").substr(kHeader.size()))
      if (c != '\r') logged += c;
    // The log has the line of the file under way already (it goes there
    // before the move); the pipe gets it once the move is done.
    const std::string under = "   40 /    41 ( 97%) - MISSING\t";
    ASSERT_GE(logged.size(), out.size());
    EXPECT_EQ(out, logged.substr(0, out.size()));
    EXPECT_EQ(logged.substr(out.size(), under.size()), under);
    EXPECT_EQ(logged.find('\n', out.size()), logged.size() - 1);
  }
}

TEST(Terminal, SignalDuringTheKeyWaitRestoresTheTerminal) {
  if (underrunner()) GTEST_SKIP() << "a POSIX terminal";
  if (signalsdeferred()) GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir t;
    onerom(t);
    Session s;
    ASSERT_TRUE(startsession(t, s));  // the terminal starts cooked, as the kernel makes it
    ASSERT_TRUE(waitfor(s, [&] { return raw(s); })) << "the key wait never began";
    ::kill(s.job, sig);
    EXPECT_EQ(finish(s), 128 + sig);
    EXPECT_TRUE(cooked(s)) << "local modes left: " << std::hex << modes(s);
    ::close(s.master);
  }
}

TEST(Terminal, StoppedKeyWaitGivesTheTerminalBackAndTakesItUpAgain) {
  if (underrunner()) GTEST_SKIP() << "a POSIX terminal";
  if (signalsdeferred()) GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
  TempDir t;
  onerom(t);
  Session s;
  ASSERT_TRUE(startsession(t, s));
  ASSERT_TRUE(waitfor(s, [&] { return raw(s); })) << "the key wait never began";
  ::kill(s.job, SIGTSTP);
  ASSERT_TRUE(waitfor(s, [&] { return stopped(s.job); }));
  EXPECT_TRUE(cooked(s)) << "local modes while stopped: " << std::hex << modes(s);
  ::kill(s.job, SIGCONT);
  EXPECT_TRUE(waitfor(s, [&] { return raw(s); })) << "raw mode not taken up again";
  // Still waiting: one key ends the run as usual.
  ASSERT_EQ(::write(s.master, "k", 1), 1);
  EXPECT_EQ(finish(s), 0);
  EXPECT_TRUE(cooked(s));
  ::close(s.master);
}

// Ctrl-Z and fg while the run is under way, long before the key wait: the
// terminal stays as it was, line editing, echo and Ctrl-C on, while the run
// goes on and after it ends. The run is kept under way by its own output: a
// report of thousands of lines fills the terminal while nobody reads it.
TEST(Terminal, StopAndContinueDuringTheRunLeaveTheTerminalAsItWas) {
  if (underrunner()) GTEST_SKIP() << "a POSIX terminal";
  if (signalsdeferred()) GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
  TempDir t;
  makedir(t / "roms");
  for (int k = 0; k < 4000; ++k)
    writefile(t / ("roms/r" + std::to_string(k) + ".nes"), rombytes("r"));
  writefile(t / "h.xml", hex8(crcof("r")));
  Session s;
  ASSERT_TRUE(startsession(t, s, {"-wroms"}));
  // Under way: the log has report lines, and the terminal, unread, holds
  // the run back long before its end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readfile(t / "KORVATEN.LOG").find(" - FOUND") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    ::usleep(1000);
  ASSERT_TRUE(cooked(s)) << "local modes at the start: " << std::hex << modes(s);
  for (int sig : {SIGTSTP, SIGCONT}) {
    SCOPED_TRACE(::strsignal(sig));
    ::kill(s.job, sig);
    if (sig == SIGTSTP) {
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stopped(s.job) && std::chrono::steady_clock::now() < stop) ::usleep(1000);
      ASSERT_TRUE(stopped(s.job)) << "Ctrl-Z did not stop the run";
    } else {
      const auto go = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (stopped(s.job) && std::chrono::steady_clock::now() < go) ::usleep(1000);
      ::usleep(50000);  // the handler's time
    }
    EXPECT_TRUE(cooked(s)) << "local modes: " << std::hex << modes(s);
  }
  // A SIGCONT without a stop (kill -CONT) as well.
  ::kill(s.job, SIGCONT);
  ::usleep(50000);
  EXPECT_TRUE(cooked(s)) << "local modes after a lone SIGCONT: " << std::hex << modes(s);
  // The rest of the report read; the key wait, a key, the end.
  ASSERT_TRUE(waitfor(s, [&] { return raw(s); })) << "the key wait never began";
  ASSERT_EQ(::write(s.master, "k", 1), 1);
  EXPECT_EQ(finish(s), 0);
  EXPECT_TRUE(cooked(s)) << "local modes after the run: " << std::hex << modes(s);
  ::close(s.master);
}
