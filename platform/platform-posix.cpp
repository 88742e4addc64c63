// The platform interface on Linux (and other POSIX systems).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

struct PlatDir {
  DIR* dir;
};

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

}  // namespace

bool platgetcwd(char* buf, std::size_t size) { return ::getcwd(buf, size) != nullptr; }

int platchdir(const char* path) { return ::chdir(path) == 0 ? 0 : -1; }

void platmkdir(const char* path) { (void)::mkdir(path, 0777); }

PlatDir* platopendir(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return nullptr;
  PlatDir* dir = static_cast<PlatDir*>(std::malloc(sizeof(PlatDir)));
  if (dir == nullptr) {
    ::closedir(d);
    return nullptr;
  }
  dir->dir = d;
  return dir;
}

const char* platreaddir(PlatDir* dir) {
  struct dirent* entry = ::readdir(dir->dir);
  return entry != nullptr ? entry->d_name : nullptr;
}

void platrewinddir(PlatDir* dir) { ::rewinddir(dir->dir); }

int platclosedir(PlatDir* dir) {
  int result = ::closedir(dir->dir);
  std::free(dir);
  return result == 0 ? 0 : -1;
}

int platopenregular(const char* path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type
  // is checked on the open descriptor, so nothing can swap it in between.
  // The flag stays set: reads of a regular file ignore it, and platread
  // clears it should a file system answer EAGAIN all the same. That saves
  // two fcntl calls per file.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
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

long long platfilesize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

int platclose(int fd) { return ::close(fd) == 0 ? 0 : -1; }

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

bool platwritelog(int fd, const char* data, std::size_t size) { return writeall(fd, data, size); }

void platconsole(const char* data, std::size_t size) {
  // A reader that goes away (korvaten | head) must not end the run half-way:
  // console writes are not checked, so a broken pipe is ignored like any
  // other console failure.
  static bool quiet = false;
  if (!quiet) {
    ::signal(SIGPIPE, SIG_IGN);
    quiet = true;
  }
  (void)writeall(STDOUT_FILENO, data, size);
}

void platwaitkey() {
  unsigned char key;
  struct termios saved;
  // A background job (korvaten > out &) leaves the terminal alone: changing
  // its mode or reading from it would stop the job until it is brought to
  // the foreground. The prompt has been shown; the wait ends at once.
  if (::isatty(STDIN_FILENO) && inbackground()) return;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios raw = saved;
    // One key, no echo, no Enter; Ctrl-C is a key like any other here, so
    // the terminal is never left in this mode.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
      }
      ::tcflush(STDIN_FILENO, TCIFLUSH);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      return;
    }
  }
  // Not a terminal: at most one byte, and the end of input returns at once.
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

namespace {

// Renames without ever replacing the target. Returns 0, or -1 with errno.
int renamenoreplace(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  // Without the flag: a hard link fails when the target exists, so nothing
  // is replaced; then the old name goes. Only files can be moved this way.
  struct stat st;
  if (::lstat(from, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EPERM;
    return -1;
  }
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    int saved = errno;
    ::unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

// Moves a regular file to another file system: copy into a target created
// exclusively, flush it to disk, check it, then remove the source. On any
// failure the partial target is removed and the source stays.
int movebycopy(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -1;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return -1;
  }
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  static char buf[1 << 16];
  bool ok = true;
  long long copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!writeall(out, buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
    copied += n;
  }
  struct stat now;
  if (ok && (::fstat(in, &now) != 0 || now.st_size != copied)) ok = false;
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
  }
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (ok && ::unlink(from) != 0) ok = false;
  if (!ok) {
    ::unlink(to);
    return -1;
  }
  return 0;
}

}  // namespace

int platrename(const char* from, const char* to) {
  // A file renamed onto its own path stays as it is, as rename(2) has it.
  struct stat st;
  if (std::strcmp(from, to) == 0) return ::lstat(from, &st) == 0 ? 0 : -1;
  if (renamenoreplace(from, to) == 0) return 0;
  if (errno == EXDEV) return movebycopy(from, to);
  return -1;
}

bool platabsolute(const char* path) { return path[0] == '/'; }
