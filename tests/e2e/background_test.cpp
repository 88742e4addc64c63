// The closing wait on a real terminal: a pseudo-terminal is made the
// controlling terminal of a new session, and the program runs on it either in
// the foreground process group or as a background job (korvaten > out &).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

struct TtyRun {
  bool noTerminal = false;    // this system gave no pseudo-terminal
  bool stopped = false;       // stopped by a signal (SIGTTOU, SIGTTIN) instead of ending
  int status = -1;            // exit status when it ended
  bool settingsKept = false;  // the terminal's settings were never changed
};

// What the session leader reports back through its pipe.
struct Outcome {
  int stopped;
  int status;
};

bool rawmode(int master) {
  struct termios now;
  return ::tcgetattr(master, &now) == 0 && (now.c_lflag & ICANON) == 0;
}

// Runs the program in dir with standard input on a new terminal and standard
// output to dir/out. In the foreground it is sent one key once it has put the
// terminal in its one-key mode; in the background nothing is typed. A run
// that neither ends nor stops within a minute is killed.
TtyRun runonterminal(const std::string& dir, bool background) {
  const char* bin = std::getenv("KORVATEN_BIN");
  std::string program = bin && *bin ? bin : KORVATEN_E2E_BIN;
  TtyRun result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    result.noTerminal = true;
    return result;
  }
  std::string slave = ::ptsname(master);
  struct termios before;
  ::tcgetattr(master, &before);
  int report[2];
  if (::pipe(report) != 0) return result;

  pid_t leader = ::fork();
  if (leader == 0) {
    ::close(report[0]);
    ::setsid();
    int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
    pid_t job = ::fork();
    if (job == 0) {
      if (background) ::setpgid(0, 0);
      int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(tty, 0);
      ::dup2(out, 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (background) ::setpgid(job, job);
    int status = 0;
    ::waitpid(job, &status, WUNTRACED);
    Outcome outcome = {WIFSTOPPED(status) ? 1 : 0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    if (outcome.stopped) {
      ::kill(job, SIGKILL);
      ::kill(job, SIGCONT);
      ::waitpid(job, &status, 0);
    }
    (void)!::write(report[1], &outcome, sizeof outcome);
    ::_exit(0);
  }
  ::close(report[1]);

  struct pollfd wait = {report[0], POLLIN, 0};
  bool sent = background;
  for (int tick = 0; tick < 6000 && ::poll(&wait, 1, 10) == 0; ++tick) {
    if (!sent && rawmode(master)) sent = ::write(master, "x", 1) == 1;
  }
  Outcome outcome = {0, -1};
  if (::read(report[0], &outcome, sizeof outcome) == sizeof outcome) {
    result.stopped = outcome.stopped != 0;
    result.status = outcome.status;
  } else {
    ::kill(leader, SIGKILL);
  }
  ::waitpid(leader, nullptr, 0);
  struct termios after;
  result.settingsKept = ::tcgetattr(master, &after) == 0 && after.c_lflag == before.c_lflag;
  ::close(report[0]);
  ::close(master);
  return result;
}

}  // namespace

// A background job ends on its own after its prompt, without stopping for
// the terminal and without changing its settings; in the foreground the
// program still waits for one key.
TEST(Terminal, BackgroundJobEndsWithoutTouchingTheTerminal) {
  if (underrunner()) GTEST_SKIP() << "POSIX terminals";
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    TempDir t;
    writefile(t / "a.nes", rombytes("a"));
    writefile(t / "h.xml", hex8(crcof("a")));
    TtyRun r = runonterminal(t.path(), background);
    if (r.noTerminal) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.settingsKept);
    const std::string out = readfile(t / "out");
    EXPECT_NE(out.find("FOUND\t0x" + hex8(crcof("a")) + " a.nes\n"), std::string::npos) << out;
    const std::string end = "\n\n" + kPrompt;
    EXPECT_EQ(out.substr(out.size() < end.size() ? 0 : out.size() - end.size()), end);
  }
}
