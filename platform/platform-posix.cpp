// The platform interface on Linux (and other POSIX systems).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

// stat, open and read of files over 2 GiB in a 32-bit build (CMakeLists.txt
// defines _FILE_OFFSET_BITS).
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace {

// Writes all of data to fd, retrying short and interrupted writes.
bool writeall(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the process runs in the background of the terminal on standard
// input: the terminal has a foreground process group, and it is not ours. A
// terminal that is not the controlling one has none to tell.
bool inbackground() {
  pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground != -1 && foreground != ::getpgrp();
}

// ---- What a fatal signal cleans up ----
// The temporary copy of a move in progress, and the terminal's settings
// while the key wait holds it in raw mode. The handlers read these, so each
// is complete before its flag is set.
char tempPath[PATH_MAX];
volatile sig_atomic_t tempArmed = 0;
struct termios keyTermios;  // as the terminal was before the key wait
struct termios rawTermios;  // as the key wait sets it
volatile sig_atomic_t keyWaiting = 0;

// The signals that end the run and are cleaned up after.
const int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The log the handler leaves its line in (platmarkinterrupts), and the
// composer of that line, set before the descriptor. While the main thread
// is inside platwritelog, logWriting is set: a fatal signal then only notes
// itself in deferredSignal, the first one that came, and platwritelog
// raises it again once the write has returned.
PlatInterruptLine interruptLine = nullptr;
volatile sig_atomic_t interruptLog = -1;
volatile sig_atomic_t logWriting = 0;
volatile sig_atomic_t deferredSignal = 0;

// "signal <number> (<name>)" for one of the fatal signals, into buf.
const char* causeof(int sig, char* buf, std::size_t size) {
  const char* name = sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                     : sig == SIGHUP  ? "SIGHUP"
                     : sig == SIGQUIT ? "SIGQUIT"
                                      : "?";
  char digits[16];
  std::size_t n = 0;
  for (unsigned v = static_cast<unsigned>(sig); n == 0 || v > 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && at + 1 < size; ++text) buf[at++] = *text;
  };
  put("signal ");
  while (n > 0 && at + 1 < size) buf[at++] = digits[--n];
  put(" (");
  put(name);
  put(")");
  buf[at] = '\0';
  return buf;
}

// The fatal signals and SIGTSTP: held back while a temporary copy is made or
// a move commits.
sigset_t heldsignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kFatalSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGTSTP);
  return set;
}

// tcsetattr from a handler. With SIGTTOU held back it works from the
// background too, instead of stopping the process there.
void setterminal(const struct termios* settings) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, &old);
  ::tcsetattr(STDIN_FILENO, TCSANOW, settings);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

void install(int sig, void (*handler)(int), int flags, const sigset_t* mask = nullptr) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  if (mask != nullptr)
    action.sa_mask = *mask;
  else
    sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// SIGINT, SIGTERM, SIGHUP, SIGQUIT: only async-signal-safe calls. It runs
// with every fatal signal and SIGTSTP held (installed with that mask), so a
// second one (a double Ctrl-C, Ctrl-C then a closed terminal) cannot cut
// the clean-up short: it waits, and the process ends by this one. That
// costs nothing while no signal comes; while one is handled, a second is
// merely late. The clean-up: the temporary copy removed, the run's line
// appended to the log (platmarkinterrupts), the terminal's settings back.
// The end: this signal's default action, the signal let through, raised
// again.
void onfatal(int sig) {
  if (logWriting) {
    // A log write under way ends first; platwritelog raises the signal
    // again, so the line never lands inside another.
    if (deferredSignal == 0) deferredSignal = sig;
    return;
  }
  const bool copyRemoved = tempArmed != 0;
  if (tempArmed) {
    ::unlink(tempPath);
    tempArmed = 0;
  }
  if (interruptLog >= 0 && interruptLine != nullptr) {
    char cause[32];
    std::size_t size = 0;
    const char* text = interruptLine(causeof(sig, cause, sizeof cause), copyRemoved, &size);
    (void)writeall(interruptLog, text, size);
  }
  if (keyWaiting) setterminal(&keyTermios);
  install(sig, SIG_DFL, 0);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  ::sigprocmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(sig);
}

void onstop(int);

// SIGTSTP: the terminal gets its settings back, the process stops; once
// continued it takes up the key wait's mode again.
void onstop(int) {
  int saved = errno;
  if (keyWaiting) setterminal(&keyTermios);
  install(SIGTSTP, SIG_DFL, 0);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  // Continued, or never stopped (a process group without a shell to
  // continue it discards the stop): the key wait's mode again.
  install(SIGTSTP, onstop, SA_RESTART);
  if (keyWaiting && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) setterminal(&rawTermios);
  errno = saved;
}

// SIGCONT (after any stop): the key wait's mode again, when the process is
// in the terminal's foreground; a background process leaves the terminal be.
void oncontinue(int) {
  int saved = errno;
  if (keyWaiting && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) setterminal(&rawTermios);
  errno = saved;
}

// Whether the signal is ignored (as nohup or a background shell leaves
// SIGHUP or SIGINT); it is then left ignored.
bool ignored(int sig) {
  struct sigaction current;
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void platinit() {
  // A reader that goes away (korvaten | head, a log FIFO) must not end the
  // run half-way: the write fails with EPIPE and is handled as a failure.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t held = heldsignals();
  for (int sig : kFatalSignals)
    if (!ignored(sig)) install(sig, onfatal, 0, &held);
  if (!ignored(SIGTSTP)) install(SIGTSTP, onstop, SA_RESTART);
  install(SIGCONT, oncontinue, SA_RESTART);
}

bool platgetcwd(char* buf, std::size_t size) { return ::getcwd(buf, size) != nullptr; }

int platchdir(const char* path) { return ::chdir(path) == 0 ? 0 : -1; }

void platmkdir(const char* path) { (void)::mkdir(path, 0777); }

namespace {

// Opens path for reading with the extra open flags, into st: the file's
// descriptor, -1 unless it is a regular file, -2 for a link refused by
// O_NOFOLLOW. O_NONBLOCK keeps the open of a FIFO from waiting for a
// writer; the type is checked on the open descriptor, so nothing can swap
// it in between. The flag stays set: reads of a regular file ignore it, and
// platread clears it should a file system answer EAGAIN all the same. That
// saves two fcntl calls per file.
int openregular(const char* path, int flags, struct stat* st) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return errno == ELOOP && (flags & O_NOFOLLOW) != 0 ? -2 : -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int platopenregular(const char* path, long long* size) {
  struct stat st;
  int fd = openregular(path, 0, &st);
  if (fd >= 0 && size != nullptr) *size = static_cast<long long>(st.st_size);
  return fd;
}

bool platfileid(int fd, PlatFileId* id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id->volume = static_cast<unsigned long long>(st.st_dev);
  id->index = static_cast<unsigned long long>(st.st_ino);
  return true;
}

int platopenahead(const char* path, const PlatFileId& busy, long long* size) {
  // As platopenregular, with O_NOFOLLOW: a link is ELOOP, and the same
  // fstat that checks the type tells the busy file, so a plain file costs
  // no call more. (Every directory above the entry is the working
  // directory's real path, so ELOOP is the entry itself.)
  struct stat st;
  int fd = openregular(path, O_NOFOLLOW, &st);
  if (fd < 0) return fd;
  if (static_cast<unsigned long long>(st.st_dev) == busy.volume &&
      static_cast<unsigned long long>(st.st_ino) == busy.index) {
    ::close(fd);
    return -2;
  }
  if (size != nullptr) *size = static_cast<long long>(st.st_size);
  return fd;
}

long long platread(int fd, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The descriptor came from platopenregular: wait for the data as a
      // blocking read would.
      int flags = ::fcntl(fd, F_GETFL);
      if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return -1;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

int platlastbyte(const char* name) {
  long long size = 0;
  int fd = platopenregular(name, &size);
  if (fd < 0) return -1;
  unsigned char last = 0;
  ssize_t n = size > 0 ? ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) : 0;
  ::close(fd);
  return n == 1 ? last : -1;
}

long long platfilesize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

long long platmicros() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int platclose(int fd) { return ::close(fd) == 0 ? 0 : -1; }

void platadvisehuge(void* block, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  // Whole pages, the first included: a large block is a mapping of its own
  // that starts a few bytes before it, and advising all of it keeps it one
  // area, which realloc can still grow in place.
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
  const std::uintptr_t to =
      (reinterpret_cast<std::uintptr_t>(block) + size + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

int platopenlog(const char* name) {
  // O_NONBLOCK keeps a FIFO named like the log from holding the run up; a
  // FIFO without a reader fails the open instead.
  int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool platwritelog(int fd, const char* data, std::size_t size, std::size_t* written) {
  std::size_t done = 0;
  bool ok = true;
  logWriting = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  logWriting = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A fatal signal that came meanwhile takes effect now.
  if (deferredSignal != 0) ::raise(deferredSignal);
  if (written != nullptr) *written = done;
  return ok;
}

bool platwritelogend(int fd, const char* data, std::size_t size, std::size_t* written,
                     long long* end) {
  bool ok = platwritelog(fd, data, size, written);
  // An append leaves the offset where its own bytes end, whoever appends.
  *end = ok ? static_cast<long long>(::lseek(fd, 0, SEEK_CUR)) : -1;
  return ok;
}

namespace {
// Whether this run holds the log shared (platholdlog).
bool logHeld = false;

// flock, retried when a signal interrupts the wait.
int flockretry(int fd, int op) {
  int r;
  do r = ::flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r;
}
}  // namespace

bool platholdlog(int fd) {
  logHeld = flockretry(fd, LOCK_SH) == 0;
  return logHeld;
}

void platmarkinterrupts(int fd, PlatInterruptLine compose) {
  if (fd < 0) {
    interruptLog = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    interruptLine = nullptr;
    return;
  }
  interruptLine = compose;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  interruptLog = fd;
}

bool plattakeback(int fd, long long end, long long size) {
  // The shared hold becomes an exclusive one only while no other run holds
  // the log: then none can append between the look and the cut. A failed
  // attempt gives up the shared hold too, which matters no more: the run
  // is ending.
  if (!logHeld || end < size) return false;
  logHeld = false;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && platfilesize(fd) == end &&
         ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

void platconsole(const char* data, std::size_t size) {
  // A broken pipe (korvaten | head) fails the write, ignored like any other
  // console failure; platinit keeps SIGPIPE from ending the run.
  (void)writeall(STDOUT_FILENO, data, size);
}

bool platconsoleisterminal() { return ::isatty(STDOUT_FILENO) == 1; }

void platwaitkey() {
  unsigned char key;
  // A background job (korvaten > out &) leaves the terminal alone: changing
  // its mode or reading from it would stop the job until it is brought to
  // the foreground. The prompt has been shown; the wait ends at once.
  if (::isatty(STDIN_FILENO) && inbackground()) return;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &keyTermios) == 0) {
    rawTermios = keyTermios;
    // One key, no echo, no Enter; Ctrl-C is a key like any other here. A
    // signal from elsewhere (kill, a closed terminal, timeout) finds the
    // saved settings and puts them back before the process ends (platinit).
    rawTermios.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    rawTermios.c_cc[VMIN] = 1;
    rawTermios.c_cc[VTIME] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    keyWaiting = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &rawTermios) == 0) {
      while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
      }
      ::tcflush(STDIN_FILENO, TCIFLUSH);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &keyTermios);
      keyWaiting = 0;
      return;
    }
    keyWaiting = 0;
  }
  // Not a terminal: at most one byte, and the end of input returns at once.
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

namespace {

// Whether link() was refused because the file system has no hard links
// (FAT and exFAT through FUSE say EPERM), not because of the names given.
bool nohardlinks(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

PlatRenameResult renameresult(int err) {
  return err == EXDEV ? kRenameOtherVolume : err == EEXIST ? kRenameTargetExists : kRenameFailed;
}

}  // namespace

PlatRenameResult platrenamenoreplace(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
    return kRenamed;
  // FUSE, NFS and 9p file systems refuse the flag with EINVAL.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return renameresult(errno);
#else
  (void)from;
  (void)to;
#endif
  return kRenameUnsupported;
}

PlatRenameResult platrenamebylink(const char* from, const char* to) {
  // A hard link fails when the target exists, so nothing is replaced; then
  // the old name goes. Only files can be moved this way. Should the old
  // name not go, the new one goes only while the old is still the file's:
  // the old may be gone already (another run's doing), and the new is then
  // the file's last name, which stays; the caller's reservation tells the
  // next run that the two names were one rename's.
  struct stat st, now;
  if (::lstat(from, &st) != 0) return kRenameFailed;
  if (!S_ISREG(st.st_mode)) return kRenameUnsupported;
  if (::link(from, to) != 0) return nohardlinks(errno) ? kRenameUnsupported : renameresult(errno);
  if (::unlink(from) == 0) return kRenamed;
  if (::lstat(from, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      ::unlink(to) == 0)
    return kRenameFailed;
  return kRenameHalfDone;
}

PlatRenameResult platrenameplain(const char* from, const char* to) {
  struct stat source;
  if (::lstat(from, &source) != 0) return kRenameFailed;
  if (::rename(from, to) != 0) return errno == EXDEV ? kRenameOtherVolume : kRenameFailed;
  // fusefat gives a renamed file the time of the rename: its own back (the
  // rename succeeded either way).
  struct timespec times[2] = {source.st_atim, source.st_mtim};
  (void)::utimensat(AT_FDCWD, to, times, AT_SYMLINK_NOFOLLOW);
  return kRenamed;
}

int platcreatenew(const char* path) {
  // Opened for reading: nothing is written to it, and the kernel's vfat,
  // mounted with "flush" (as desktops mount cards), waits a tenth of a
  // second at the close of every file opened for writing.
  int fd = ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return ::close(fd) == 0 ? 0 : -1;
  // fusefat refuses a name too long for FAT with EPERM, not ENAMETOOLONG.
  return errno == EEXIST ? -2 : errno == ENAMETOOLONG || errno == EPERM ? -3 : -1;
}

int platregularsize(const char* path, long long* size) {
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  *size = static_cast<long long>(st.st_size);
  return 1;
}

bool platidentitysure(const char* path) {
#if defined(__linux__)
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fs;
  return ::statfs(path, &fs) != 0 || static_cast<long>(fs.f_type) != kFuseMagic;
#else
  (void)path;
  return true;
#endif
}

int platlinkcount(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 ? static_cast<int>(st.st_nlink) : 0;
}

bool platsamefile(const char* a, const char* b) {
  struct stat sa, sb;
  return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int platcreatetemp(const char* path) {
  // Made and marked with the fatal signals held, so that no signal finds a
  // file not yet marked, nor a mark for a name that is not ours.
  std::size_t n = std::strlen(path);
  if (n >= sizeof tempPath) return -1;
  sigset_t held = heldsignals(), old;
  ::sigprocmask(SIG_BLOCK, &held, &old);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  int saved = errno;
  if (fd >= 0) {
    std::memcpy(tempPath, path, n + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tempArmed = 1;
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  // fusefat refuses a name too long for FAT with EPERM, not ENAMETOOLONG.
  if (fd < 0) return saved == EEXIST ? -2 : saved == ENAMETOOLONG || saved == EPERM ? -3 : -1;
  return fd;
}

void platforgettemp() { tempArmed = 0; }

bool platwrite(int fd, const void* data, std::size_t size) {
  return writeall(fd, static_cast<const char*>(data), size);
}

void platcopyattributes(int from, int to) {
  struct stat st;
  if (::fstat(from, &st) != 0) return;
  (void)::fchmod(to, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(to, times);
}

bool platflush(int fd) { return ::fsync(fd) == 0; }

bool platflushdir(const char* path) {
  char dir[PATH_MAX];
  const char* sep = std::strrchr(path, '/');
  if (sep == nullptr) {
    std::memcpy(dir, ".", 2);
  } else {
    std::size_t n = static_cast<std::size_t>(sep - path) + 1;  // "/" stays: the root
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file system that cannot flush a directory says EINVAL: nothing to do.
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

bool platremove(const char* path) { return ::unlink(path) == 0; }

bool platflushname(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

bool platflushisnotenough(const char* dir) {
#if defined(__linux__)
  constexpr long kVfatMagic = 0x4d44;       // MSDOS_SUPER_MAGIC
  constexpr long kExfatMagic = 0x2011BAB0;  // EXFAT_SUPER_MAGIC
  struct statfs fs;
  return ::statfs(dir, &fs) == 0 && (static_cast<long>(fs.f_type) == kVfatMagic ||
                                     static_cast<long>(fs.f_type) == kExfatMagic);
#else
  (void)dir;
  return false;
#endif
}

bool platflushfilesystem(const char* path) {
#if defined(__linux__)
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
#else
  (void)path;
  ::sync();
  return true;
#endif
}

std::size_t platnamemax(const char* dir) {
#if defined(__linux__)
  struct statfs fs;
  if (::statfs(dir, &fs) == 0 && fs.f_namelen > 0) return static_cast<std::size_t>(fs.f_namelen);
#else
  long n = ::pathconf(dir, _PC_NAME_MAX);
  if (n > 0) return static_cast<std::size_t>(n);
#endif
  return 255;
}

namespace {
// The run's holds on its directories: a descriptor of each, and whether it
// is held alone (LOCK_EX) for now.
struct DirHold {
  int fd;
  bool alone;
};
DirHold dirHolds[2];
int dirHoldCount = 0;
}  // namespace

PlatHold platholddirs(const char* const* dirs, int count) {
  PlatHold result = kHoldAlone;
  for (int i = 0; i < count && dirHoldCount < 2; ++i) {
    int fd = ::open(dirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      result = kHoldUnknown;
      continue;
    }
    struct stat st, other;
    bool twice = false;
    for (int j = 0; j < dirHoldCount && !twice; ++j)
      twice = ::fstat(fd, &st) == 0 && ::fstat(dirHolds[j].fd, &other) == 0 &&
              st.st_dev == other.st_dev && st.st_ino == other.st_ino;
    if (twice) {
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      dirHolds[dirHoldCount++] = {fd, true};
      continue;
    }
    if (errno == EWOULDBLOCK) {
      if (result == kHoldAlone) result = kHoldShared;
      dirHolds[dirHoldCount++] = {fd, false};
    } else {
      // NFS and the like: no lock can be had there, by any run.
      result = kHoldUnknown;
      ::close(fd);
    }
  }
  if (result != kHoldAlone) {
    // Another run is here, or may be: no hold stays exclusive, and the
    // shared ones are waited for only once none of ours is exclusive.
    platsharedirs();
    for (int i = 0; i < dirHoldCount; ++i)
      if (flockretry(dirHolds[i].fd, LOCK_SH) != 0) result = kHoldUnknown;
  }
  return result;
}

int platlockrom(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int why = errno;
  ::close(fd);
  return why == EWOULDBLOCK ? -2 : -1;
}

void platunlockrom(int fd) {
  if (fd >= 0) ::close(fd);
}

void platsharedirs() {
  for (int i = 0; i < dirHoldCount; ++i) {
    if (!dirHolds[i].alone) continue;
    // Not atomic: another run may take the directory alone in between,
    // while this run has nothing under way there; the shared hold then
    // waits for its recovery to end.
    (void)flockretry(dirHolds[i].fd, LOCK_UN);
    dirHolds[i].alone = false;
  }
  for (int i = 0; i < dirHoldCount; ++i) (void)flockretry(dirHolds[i].fd, LOCK_SH);
}

bool platexists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

namespace {
// The mask before the outermost platbegincommit, and how deep the commits
// nest (a move's commit holds a rename that holds the signals too).
sigset_t commitOld;
int commitDepth = 0;
}  // namespace

void platbegincommit() {
  sigset_t held = heldsignals(), old;
  ::sigprocmask(SIG_BLOCK, &held, &old);
  if (commitDepth++ == 0) commitOld = old;
}

void platendcommit() {
  if (commitDepth > 0 && --commitDepth == 0) ::sigprocmask(SIG_SETMASK, &commitOld, nullptr);
}

int platreadlink(const char* path, char* buf, std::size_t size) {
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  if (!S_ISLNK(st.st_mode)) return 0;
  ssize_t n = ::readlink(path, buf, size);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return -1;
  buf[n] = '\0';
  return 1;
}

bool platsymlink(const char* text, const char* path) { return ::symlink(text, path) == 0; }

unsigned long platuniquenumber() {
  static unsigned long long counter = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // splitmix64 over the time, the process and a counter.
  unsigned long long x = static_cast<unsigned long long>(now.tv_nsec) ^
                         (static_cast<unsigned long long>(now.tv_sec) << 30) ^
                         (static_cast<unsigned long long>(::getpid()) << 40) ^ ++counter;
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned long>(x ^ (x >> 31));
}

bool platabsolute(const char* path) { return path[0] == '/'; }
