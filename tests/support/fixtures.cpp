/*
 * Sets up temporary directories and ROM files for the tests, runs the program on them as a child
 * process, and checks its console text, its log and the names it leaves. A directory made by
 * TempDir goes away with its object. Runs are built from commandline(), which puts the runner, if
 * one is set, before the program; runkorvaten() waits for the result, while startkorvaten() hands
 * back a process the caller must wait for. With Wine as the runner, preparerunner() comes before
 * the runs and finishrunner() after them, sharing startedServer. The probes near the end try a
 * directory's real behaviour by creating files in it and removing them.
 */
#include "tests/support/fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

// An empty variable counts as unset. A value that does not start with a number gives 0, since
// strtoul reports no error here.
unsigned seedfromenvironment() {
  const char* replay = std::getenv("KORVATEN_TEST_SEED");
  if (replay != nullptr && *replay != '\0')
    return static_cast<unsigned>(std::strtoul(replay, nullptr, 10));
  return std::random_device{}();
}

}  // namespace

// The trace message is built from value_, and members are initialized in the order the class
// declares them, so value_ has to be declared before trace_.
TestSeed::TestSeed()
    : value_(seedfromenvironment()),
      trace_(__FILE__, __LINE__,
             "seed " + std::to_string(value_) + " (KORVATEN_TEST_SEED=" + std::to_string(value_) +
                 " replays it)") {}

std::string errorend(const std::string& message) { return "Error: " + message + "\n\n" + kPrompt; }

namespace {

// Removes name inside the directory dirfd, everything in it included. Works
// relative to open directories, so trees deeper than the longest path the
// system takes are removed as well.
void removeat(int dirfd, const char* name) {
  // The entry is examined without following links, so a symbolic link is unlinked itself and its
  // target stays untouched. Failures are ignored throughout: whatever cannot be removed is left
  // behind.
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // A test may leave a directory without read or search permission; the mode is opened up first,
  // as its entries could not be listed or unlinked otherwise.
  if (S_ISDIR(st.st_mode)) {
    ::fchmodat(dirfd, name, 0700, 0);
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // From here the stream owns fd and closedir() closes it; only when fdopendir() fails does fd
      // need a close of its own.
      if (DIR* d = ::fdopendir(fd)) {
        // The names are gathered before anything is deleted, because removing entries during a
        // readdir() pass leaves it unspecified what the rest of the pass returns.
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(d))
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
        // Each level keeps its directory open while the levels below are removed, so the depth
        // that can be handled is bounded by the limit on open files.
        for (const std::string& n : names) removeat(::dirfd(d), n.c_str());
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
  } else {
    ::unlinkat(dirfd, name, 0);
  }
}

void removetree(const std::string& path) { removeat(AT_FDCWD, path.c_str()); }

// Reads until end of file or an error, with no way for the caller to tell which. On a pipe the end
// comes only once every copy of the write end is closed.
std::string readall(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

namespace {

// KORVATEN_TEST_DIR wins over TMPDIR, and an empty value of either counts as unset.
std::string testbase() {
  const char* base = std::getenv("KORVATEN_TEST_DIR");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(testbase()) {}

// mkdtemp() writes the chosen name over the X characters, so it gets a writable, terminated copy
// of the template instead of the string itself.
TempDir::TempDir(const std::string& base) {
  std::string templ = base + "/korvaten-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { removetree(path_); }

void writefile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Reading to the
// end of the stream, not to a stated size, also makes this work for files under /proc.
std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat() does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void makedir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// Sorted, so that results can be compared with a sorted list of expected names. A directory that
// cannot be opened gives an empty list, like an empty directory.
std::vector<std::string> listdir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike listdir(), keeps the order in which readdir() delivers the entries.
std::vector<std::string> romentries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const char* dot = std::strrchr(e->d_name, '.');
      // Only the first three letters after the last dot are compared, in any case: "a.NES" and
      // "a.nes2" both match, "a.nes.bak" does not.
      if (dot != nullptr && ::strncasecmp(dot + 1, "nes", 3) == 0 &&
          std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// The percentage is cut off, not rounded: 2 of 3 gives 200 / 3 = 66. The product is formed in long
// long so that a large k cannot overflow; total must not be 0.
std::string reportline(int k, int total, bool found, std::uint32_t crc, const std::string& name) {
  char head[64];
  std::snprintf(head, sizeof head, "%5d / %5d (%3d%%) - ", k, total,
                static_cast<int>(static_cast<long long>(k) * 100 / total));
  return head + std::string(found ? "FOUND\t" : "MISSING\t") + "0x" + hex8(crc) + " " + name + "\n";
}

std::string rombytes(const std::string& body) {
  // The explicit length of 16 keeps the zero bytes of the header; without it the string would end
  // before the first of them, after 6 bytes.
  return std::string("NES\x1a\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16) + body;
}

// Bit-by-bit CRC-32 in its reflected form, slow but independent of the program under test. Callers
// pass the ROM's body without the 16-byte header when they want the value a report line shows, as
// expectendedinturn() does.
std::uint32_t crcof(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and flip the upper 24 bits too.
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Expects bare "\n" line ends: text that already has "\r\n" would come out with "\r\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Upper-case digits, padded with zeros: 0xAB becomes "000000AB". The marks in leftover names use
// lower case and have their own formatter in leftovername().
std::string hex8(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

std::string otherfs() {
  const char* other = std::getenv("KORVATEN_TEST_OTHER_DIR");
  return other && *other ? other : "/dev/shm";
}

// Tests that need a move across file systems can run only when this is true: both directories
// exist, their device numbers differ, and the other one is writable.
bool otherfsdiffers(const std::string& dir) {
  struct stat here, there;
  const std::string other = otherfs();
  return ::stat(dir.c_str(), &here) == 0 && ::stat(other.c_str(), &there) == 0 &&
         here.st_dev != there.st_dev && ::access(other.c_str(), W_OK) == 0;
}

// Tries a real hard link, since support depends on the file system. Both probe names are unlinked
// afterwards, whether or not the link was made; writefile() throws if the directory takes no new
// file.
bool haslinks(const std::string& dir) {
  const std::string a = dir + "/.korvaten-link-probe", b = a + "2";
  writefile(a, "");
  bool linked = ::link(a.c_str(), b.c_str()) == 0;
  ::unlink(b.c_str());
  ::unlink(a.c_str());
  return linked;
}

// Creates a lower-case name and looks for its upper-case spelling, which is found only if the
// directory's lookup ignores case.
bool ignorescase(const std::string& dir) {
  const std::string lower = dir + "/.korvaten-case-probe";
  writefile(lower, "");
  bool found = exists(dir + "/.KORVATEN-CASE-PROBE");
  ::unlink(lower.c_str());
  return found;
}

namespace {

// Parsers of one log line from at on: each moves at past what it accepts.
bool number(const std::string& s, std::size_t& at) {
  while (at < s.size() && s[at] == ' ') ++at;
  // At least one digit is required after the optional spaces. On failure the position may already
  // have moved past the spaces, so the caller must reset it before trying another form.
  std::size_t from = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  return at > from;
}

// Leaves the position alone when the text does not match, which lets alternatives such as
// "FOUND\t" and "MISSING\t" be tried one after the other.
bool literal(const std::string& s, std::size_t& at, const std::string& text) {
  if (s.compare(at, text.size(), text) != 0) return false;
  at += text.size();
  return true;
}

// The rest of the line is one piece of text (a name, a message).
bool text(const std::string& s, std::size_t at) {
  return s.find_first_of("\t\r\n", at) == std::string::npos;
}

// Decides whether one log line, without its line end, has a form the program writes. For a report
// such as "    1 /     3 ( 33%) - FOUND\t0x0123ABCD a.nes", the counter is parsed first, then the
// verdict, the CRC and the name. An error may stand alone, follow the counter, or follow the
// verdict.
bool wholeline(const std::string& line) {
  if (line.empty() || line + "\r\n" == kHeader) return true;
  // What a run did about an interrupted run's leftovers.
  if (line.rfind("Recovered: ", 0) == 0)
    return line.size() > 16 && line.compare(line.size() - 16, 16, "interrupted run.") == 0;
  // A leftover kept, and why: one sentence.
  if (line.rfind("Kept: ", 0) == 0) return line.back() == '.' && text(line, 0);
  // What a fatal signal left of a run that did not finish.
  if (line.rfind("Interrupted by ", 0) == 0)
    return line.find(": this run did not finish") != std::string::npos && line.back() == '.' &&
           text(line, 0);
  std::size_t at = 0;
  const bool report = number(line, at) && literal(line, at, " /") && number(line, at) &&
                      literal(line, at, " (") && number(line, at) && literal(line, at, "%) - ");
  // A failed counter leaves the position somewhere in the middle of the line, so a line that is
  // only an error is matched again from its start.
  if (!report) at = 0;
  if (literal(line, at, "Error: ")) return text(line, at);
  if (!report || !(literal(line, at, "FOUND\t") || literal(line, at, "MISSING\t"))) return false;
  if (literal(line, at, "Error: ")) return text(line, at);
  if (!literal(line, at, "0x")) return false;
  for (int i = 0; i < 8; ++i, ++at)
    if (at >= line.size() || std::strchr("0123456789ABCDEF", line[at]) == nullptr) return false;
  return literal(line, at, " ") && text(line, at);
}

}  // namespace

// Returns the first line that is not whole, or an empty string when there is none. The two cannot
// be confused, because wholeline() accepts an empty line. A last piece without "\r\n" is reported
// even if its text is well formed, as that is how a torn write shows.
std::string brokenlogline(const std::string& log) {
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find("\r\n", at);
    if (end == std::string::npos) return log.substr(at) + " (no line end)";
    const std::string line = log.substr(at, end - at);
    if (!wholeline(line)) return line;
    at = end + 2;
  }
  return "";
}

namespace {

// The program under test (KORVATEN_BIN, under KORVATEN_RUNNER when set)
// and its arguments.
std::vector<std::string> commandline(const std::vector<std::string>& args) {
  const char* bin = std::getenv("KORVATEN_BIN");
  std::vector<std::string> argv;
  // underrunner() has established that the variable is set, which matters because a std::string
  // must not be built from a null pointer.
  if (underrunner()) argv.push_back(std::getenv("KORVATEN_RUNNER"));
  argv.push_back(bin && *bin ? bin : KORVATEN_DEFAULT_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// With kill, crossing the limit ends the process by SIGXFSZ, and the core limit of 0 keeps it from
// dumping core; without it, the signal is ignored and the write fails with EFBIG. Call it only in
// a forked child: the hard limit is lowered as well, so an ordinary process cannot raise it again.
// An ignored signal and the limits carry over through exec.
bool capfilesize(long long bytes, bool kill) {
  std::signal(SIGXFSZ, kill ? SIG_DFL : SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(bytes);
  struct rlimit none = {0, 0};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && (!kill || ::setrlimit(RLIMIT_CORE, &none) == 0);
}

// The count includes standard input, output and error. As in capfilesize(), the hard limit drops
// too, so this belongs in the child.
bool capopenfiles(int count) {
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(count);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Returns at once with the child's process id, or -1 when fork fails. A negative out, in, gate or
// killPast means not used: the streams then go to /dev/null, as standard error always does. The
// child's own failures show as exit status 125 (gate), 126 (directory or limit) or 127 (exec).
int startkorvaten(const std::string& dir, const std::vector<std::string>& args, int out, int gate,
                  int in, long long killPast) {
  const std::vector<std::string> argv = commandline(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The signals as a terminal would deliver them, whatever the runner of
    // the tests ignores.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
    // The program is started after this change of directory, so a relative KORVATEN_BIN with a
    // slash in it would be looked up from dir.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (underrunner()) ::setenv("LC_ALL", "C.UTF-8", 1);
    if (killPast >= 0 && !capfilesize(killPast, true)) ::_exit(126);
    char byte;
    // Holds the child just before exec until the caller writes one byte, so that several prepared
    // runs can be let go together. If the pipe closes without a byte, the child gives up.
    if (gate >= 0 && ::read(gate, &byte, 1) != 1) ::_exit(125);
    std::vector<char*> cargv;
    // The pointers refer to the strings in argv, which must stay unchanged until execvp() has
    // replaced the process.
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  return pid;
}

bool underrunner() {
  const char* runner = std::getenv("KORVATEN_RUNNER");
  return runner != nullptr && *runner != '\0';
}

namespace {

// The wineserver that preparerunner() started, or "".
std::string startedServer;

// Runs argv with standard input, output and error on /dev/null and waits
// for it, at most two minutes (then it is killed): its exit status, or -1
// when it could not run or did not exit.
int runquietly(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  // Has to come before the loop: waitpid() with -1 would wait for any child of the test process.
  if (pid < 0) return -1;
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    // 120 * 20 polls of 50 ms each make the two minutes.
    if (waited == 120 * 20) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(50 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void preparerunner() {
  if (!underrunner()) return;
  const std::string runner = std::getenv("KORVATEN_RUNNER");
  const std::size_t slash = runner.rfind('/');
  // Looks at the file name alone: for "/usr/lib/wine/wine64" the comparison starts after the last
  // slash and matches "wine". Any other runner needs no preparation.
  if (runner.compare(slash == std::string::npos ? 0 : slash + 1, 4, "wine") != 0) return;
  // The wineserver beside the runner (Debian's /usr/bin/wine and
  // /usr/lib/wine/wine64 each have one), else the one on PATH.
  std::string server = "wineserver";
  if (slash != std::string::npos &&
      ::access((runner.substr(0, slash + 1) + server).c_str(), X_OK) == 0)
    server = runner.substr(0, slash + 1) + server;
  // The server works in the prefix's directory and cannot start before it
  // exists; wineboot fills an empty one.
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  const std::string dir = prefix && *prefix ? prefix : std::string(home ? home : "") + "/.wine";
  // An existing directory makes mkdir() fail, which is fine and goes unreported. Only the last
  // component is created, so the parent must be there.
  if (::mkdir(dir.c_str(), 0700) == 0)
    std::printf("%s: made the prefix %s\n", runner.c_str(), dir.c_str());
  // -p: persistent until killed. It exits with 2 when a server already
  // runs for this prefix.
  const int started = runquietly({server, "-p"});
  if (started == 0) {
    // Recorded only when this process started the server, so that finishrunner() does not stop one
    // that was already running for someone else.
    startedServer = server;
    std::printf("%s: started a wineserver for the suite (%s -p)\n", runner.c_str(), server.c_str());
  } else if (started == 2) {
    std::printf("%s: a wineserver already runs for this prefix; the suite uses it\n",
                runner.c_str());
  } else {
    std::printf("%s: %s -p failed (status %d); each program may start a server of its own\n",
                runner.c_str(), server.c_str(), started);
  }
  const int booted = runquietly({runner, "wineboot", "--init"});
  if (booted != 0)
    std::printf("%s: wineboot --init gave status %d (-1: not ended within two minutes)\n",
                runner.c_str(), booted);
  std::fflush(stdout);
}

namespace {

// What the process pid runs, as its command line shows it: for a program
// under Wine, its Windows path and arguments once the loader has started it.
std::string cmdlineof(pid_t pid) {
  std::string line = readfile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

}  // namespace

// Checks that the process id a test gets from startkorvaten() is that of the program itself, which
// the tests that send signals depend on. It uses ASSERT macros, so it returns early on a failure.
void checkrunnerkeepsthepid() {
  if (!underrunner()) return;
  // The program stops in the key wait after its error (an empty folder),
  // on a pipe that delivers no key until it is closed; its prompt on the
  // other pipe says it is there.
  TempDir t;
  int key[2], out[2];
  ASSERT_EQ(::pipe(key), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = startkorvaten(t.path(), {}, out[1], -1, key[0]);
  ::close(key[0]);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string shown;
  // Waits up to a minute (60 * 20 naps of 50 ms) for the prompt. The pipe is non-blocking, so a
  // negative result means nothing to read yet, while 0 means that the write end is closed and no
  // prompt can come.
  for (int i = 0; i < 60 * 20 && shown.find("Press any key") == std::string::npos; ++i) {
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n == 0) break;
    if (n > 0)
      shown.append(buf, static_cast<std::size_t>(n));
    else
      ::usleep(50 * 1000);
  }
  // Taken before the pipes are closed, while the program should still be held at its prompt: a
  // process that has ended shows no command line in /proc.
  const std::string running = cmdlineof(pid);
  ::close(key[1]);
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 10 * 20 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50 * 1000);
  // If the loop already collected the child, this call returns -1 and nothing is killed; 0 means
  // that it is still running after ten seconds.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Wine's loader of the other bitness hands the program to a new process
  // and stays as "start.exe /exec": a signal to the process a test started
  // would then miss the program, and SIGKILL leave it running.
  ASSERT_EQ(running.find("start.exe"), std::string::npos)
      << std::getenv("KORVATEN_RUNNER") << " runs " << std::getenv("KORVATEN_BIN")
      << " in a process of its own (" << running
      << "): run it with the Wine loader of its own bitness (/usr/lib/wine/wine for a 32-bit "
         "program, /usr/lib/wine/wine64 for a 64-bit one)";
}

void finishrunner() {
  // Clearing the name at the end makes a second call do nothing.
  if (startedServer.empty()) return;
  (void)runquietly({startedServer, "-k"});
  startedServer.clear();
}

// With a runner, "/tmp/a" becomes "Z:\tmp\a", Z: being Wine's usual drive for the root directory,
// and a relative "a/b" becomes "a\b".
std::string hostpath(const std::string& path) {
  if (!underrunner()) return path;
  std::string host = path;
  std::replace(host.begin(), host.end(), '/', '\\');
  if (!host.empty() && host[0] == '\\') host = "Z:" + host;
  return host;
}

// Runs the program to its end with no input. The parent closes its copies of the write ends before
// reading, or readall() would never see the end of the output. A negative limit means none, and a
// run ended by a signal has status -1.
RunResult runkorvaten(const std::string& dir, const std::vector<std::string>& args,
                      long long fileSizeLimit, int openFileLimit) {
  const std::vector<std::string> argv = commandline(args);

  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // Wine maps Linux file names to Windows ones by the locale's character
    // set; the tests name their files in UTF-8.
    if (underrunner()) ::setenv("LC_ALL", "C.UTF-8", 1);
    if (fileSizeLimit >= 0 && !capfilesize(fileSizeLimit, false)) ::_exit(126);
    if (openFileLimit >= 0 && !capopenfiles(openFileLimit)) ::_exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  // Standard error is small; read standard output to its end first.
  r.out = readall(out[0]);
  r.err = readall(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (underrunner()) {
    // A Windows console writes "\r\n" for "\n".
    std::string plain;
    // Drops a "\r" only directly before "\n", so "a\r\nb\rc" becomes "a\nb\rc" and a lone carriage
    // return still shows up in comparisons.
    for (std::size_t i = 0; i < r.out.size(); ++i)
      if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) plain += r.out[i];
    r.out = plain;
    r.err.clear();  // the runner's own chatter
  }
  return r;
}

namespace {

std::string romname(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "r%02d.nes", i);
  return name;
}

}  // namespace

void writemanyroms(const TempDir& t, int count) {
  makedir(t / "roms");
  for (int i = 0; i < count; ++i) {
    // Length and fill byte both depend on i, so the ROMs differ from one another: number 2 has a
    // body of 1000 + 74 bytes of value 2.
    std::string body(static_cast<std::size_t>(1000 + 37 * i), static_cast<char>(i));
    writefile(t / ("roms/" + romname(i)), rombytes(body));
  }
}

// Checks a run that renamed ROMs made by writemanyroms() and then ended with an error. ROMs may be
// reported in any order, and fewer than count of them is accepted; each reported one must carry
// its new name and the others their old one. The total is count + 1 because m.nes is in the
// directory as well. With count 3, the first line must read 1 / 4 and 25%.
void expectendedinturn(const TempDir& t, const RunResult& r, int count,
                       const std::string& message) {
  EXPECT_EQ(r.status, 1);
  const std::string errorText = "Error: " + message + "\n\n";
  const std::string tail = errorend(message);
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  const std::string lines = r.out.substr(0, r.out.size() - tail.size());
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(romname(i));
  std::size_t at = 0;
  for (int k = 1; at < lines.size(); ++k) {
    std::size_t end = lines.find('\n', at);
    ASSERT_NE(end, std::string::npos) << lines;
    const std::string line = lines.substr(at, end - at);
    const std::string name = line.substr(line.rfind(' ') + 1);
    // Keeps the first three characters, so "r07.nes" becomes "r07_bad.nes"; this holds only for
    // two-digit numbers, that is for a count of at most 100.
    const std::string renamed = name.substr(0, 3) + "_bad.nes";
    // The CRC covers the bytes after the 16-byte header. If the ROM was not renamed, readfile()
    // gives an empty string and substr() throws.
    const std::string body = readfile(t / ("roms/" + renamed)).substr(16);
    char want[128];
    std::snprintf(want, sizeof want, "%5d / %5d (%3d%%) - MISSING\t0x%s %s", k, count + 1,
                  k * 100 / (count + 1), hex8(crcof(body)).c_str(), name.c_str());
    EXPECT_EQ(line, want);
    std::replace(expected.begin(), expected.end(), name, renamed);
    at = end + 1;
  }
  expected.push_back("m.nes");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listdir(t / "roms"), expected);
  // The log holds the same lines and error as the console, with "\r\n" line ends, but not the key
  // prompt that errorend() adds.
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"), kHeader + crlf(lines + errorText));
}

// Builds the marked name: an FNV-1a hash over the kind, a zero byte, the name and the digits. For
// "part" and "case" the number's 8 digits come before the 8 of the hash, making 16; "resv" ignores
// the number and has the hash alone.
std::string leftovername(const std::string& name, const std::string& kind, std::uint32_t number) {
  std::uint32_t hash = 2166136261u;
  auto add = [&hash](const std::string& text) {
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  };
  auto lower = [](std::uint32_t value) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", value);
    return std::string(buf);
  };
  const std::string digits = kind == "resv" ? "" : lower(number);
  // The zero byte separates kind from name, so that shifting letters from one to the other cannot
  // give the same input.
  add(kind + std::string(1, '\0') + name + digits);
  return name + "." + digits + lower(hash) + "." + kind;
}

// Returns the name a leftover belongs to, or an empty string if the mark does not fit. It takes
// the name apart by length, then builds it again with leftovername() and compares, which checks
// the dots, the hash and the kind together.
std::string leftoverstem(const std::string& name, const std::string& kind) {
  // A dot, 8 or 16 digits, another dot and a four-letter kind: 1 + 8 + 1 + 4 = 14, or 22 with 16
  // digits.
  const std::size_t tail = kind == "resv" ? 14 : 22;
  if (name.size() <= tail) return "";
  const std::string stem = name.substr(0, name.size() - tail);
  std::uint32_t number = 0;
  if (kind != "resv") {
    const std::string digits = name.substr(stem.size() + 1, 8);
    // Rejecting other characters first means that stoul() cannot throw, and 8 digits always fit in
    // 32 bits. Upper-case digits are refused too.
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    number = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
  }
  return leftovername(stem, kind, number) == name ? stem : "";
}

std::size_t utf16units(const std::string& name) {
  std::size_t units = 0;
  for (char c : name) {
    const unsigned char b = static_cast<unsigned char>(c);
    // Continuation bytes count nothing, and a lead byte of 0xF0 or more counts two, for a
    // surrogate pair. So "é" (C3 A9) is 1 unit and a four-byte character is 2. The name must be
    // valid UTF-8.
    units += (b & 0xC0) != 0x80 ? (b >= 0xF0 ? 2 : 1) : 0;
  }
  return units;
}

bool refusesnoreplace(const std::string& dir) {
#if defined(__linux__) && defined(SYS_renameat2)
  const std::string from = dir + "/.korvaten-noreplace-probe";
  const std::string to = dir + "/.korvaten-noreplace-probe2";
  writefile(from, "");
  const long r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1);
  // Evaluated before the unlink() calls, which may change errno. Only EINVAL counts as a refusal;
  // any other failure gives false.
  const bool refused = r != 0 && errno == EINVAL;
  ::unlink(from.c_str());
  ::unlink(to.c_str());
  return refused;
#else
  (void)dir;
  return true;
#endif
}
