/* Fault injection for the fault suite: preloaded into the program under test
 * (LD_PRELOAD), it makes the N-th call of a named function fail with a given
 * errno, or changes a file just before the N-th read of it.
 *
 *   KORVATEN_FAIL="func:N:WHAT[:suffix];func:N:WHAT[:suffix]..."
 *
 * func    open read write close fstat fcntl lstat opendir readdir closedir
 *         getcwd chdir mkdir rmdir renameat2 link rename unlink symlink fsync
 *         futimens (openat counts as open, unlinkat as unlink or rmdir,
 *         renameat as rename, linkat as link, mkdirat as mkdir); create is
 *         an open with O_CREAT and O_EXCL only (a file system that finds a
 *         name in any letter case answers such a create of "A.NES" with
 *         EEXIST when "a.nes" is there), and counts as an open as well
 *         malloc calloc realloc pthread_mutex_init pthread_cond_init
 *         pthread_create
 * N       which matching call fails, counting from 1; "N+": that call and
 *         every later one (the record gets one line, for the N-th)
 * WHAT    an errno name (EIO, ENOSPC, ...; the pthread calls return it); for
 *         read also GROW=n (append n bytes to the file) or SHRINK=n
 *         (truncate it to n bytes) before the read, which then runs
 *         normally, or SHORT=n (the read asks at most n bytes, as a share or
 *         a signal may cut a read short); for open also READER: a FIFO is
 *         opened with a reader that goes away as soon as the open is done,
 *         or SLOW=n: this open and every later one that matches wait n
 *         microseconds first, as opens on a share wait for a round trip (at
 *         the end of the process the fault log gets a line "slow opens at
 *         once: k", the most that waited at the same time); for any call
 *         SIGNALS: the call runs normally, and its line in the record ends
 *         in " held" and the fatal signals and SIGTSTP the calling thread
 *         holds back (" INT TERM HUP QUIT TSTP"); for lstat also FOLD:
 *         a name that is not there is looked up again with its last part
 *         in lower case, as a file system that ignores case finds it
 *
 * EAGAIN on read stands for a file system that answers non-blocking reads
 * so: that read fails, and so does every later read of the descriptor while
 * it is still non-blocking (a thousand at most, then EIO, so that a caller
 * that never clears the flag fails instead of spinning).
 * EEXIST on open counts only the opens that create exclusively (O_EXCL): a
 * name taken by another file.
 * suffix  only calls whose path ends in it count: the path argument, the
 *         path a descriptor or directory stream was opened by, either path
 *         of link, rename and renameat2; for malloc, calloc and realloc the text
 *         "size=<bytes asked for, in decimal>", so "=16384" is exact
 *
 * N may also be "*": every matching call fails (the record gets its first
 * only), as on a file system that refuses a call outright: for example
 * "renameat2:*:EINVAL;link:*:EPERM" is FAT through FUSE, which takes neither
 * RENAME_NOREPLACE nor hard links. As there, a renameat2 refused with
 * EINVAL answers EEXIST when its target is there (the kernel finds it
 * before it asks the file system).
 *
 * The crash sweep: the calls that change the file system or may be the last
 * before it changes (open, write, fsync, close, unlink, rename, renameat2,
 * link, mkdir, rmdir, symlink, and their *at forms under the same names; the
 * descriptor calls only on a descriptor opened by path) are counted from the
 * start of the process, by every thread, in the order they are made.
 *
 *   KORVATEN_CRASH_AT="N[:SIG[:M:SIG2]]"
 *
 * N       the counted call, from 1, that raises SIG (KILL, INT, TERM, HUP,
 *         QUIT, STOP; KILL when left out) in the calling thread just before
 *         it runs; a caught signal's handler runs there, and the call then
 *         runs as usual if the process lives on. STOP stops the whole
 *         process there, as kill -STOP would, still holding whatever it
 *         holds: the call runs once a SIGCONT has continued it (the
 *         overlap sweep runs another run meanwhile)
 * M SIG2  the M-th counted call after that raise (the first signal's
 *         handler's own calls included) raises SIG2 just before it runs: a
 *         second signal at that step of the cleanup
 *
 * Each signal raised is recorded in KORVATEN_FAULT_LOG as a line
 * "crash:N:SIG:func path" or "second:M:SIG2:func path" before it is raised.
 *
 *   KORVATEN_CRASH_TRACE=file
 *
 * appends one line for every counted call, "N func path[ path2]", so a test
 * learns from a run without a crash where each N falls.
 *
 * KORVATEN_CONSOLE_WRITES names a file that gets, for every write to
 * standard output, one line with the count of bytes it asked to write: a
 * test tells the pieces the console was given.
 *
 * Each injection is appended as one line to the file KORVATEN_FAULT_LOG names,
 * so a test can tell that its fault really happened. The program's reader
 * threads call in at the same time as its main thread: the counts and the
 * table of open descriptors are kept under one lock, so a rule keyed by a
 * path counts that path's calls whatever thread makes them. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define MAX_RULES 8
#define MAX_TRACKED 64

struct rule {
  char func[32];
  long nth;
  long seen;
  int onwards; /* "N+": every matching call from the N-th on */
  int err;     /* errno to fail with, 0 for an action */
  long grow;   /* GROW=n */
  long shrink; /* SHRINK=n, -1 when unused */
  long cut;    /* SHORT=n */
  long slow;   /* SLOW=n */
  int reader;  /* READER */
  int signals; /* SIGNALS */
  int fold;    /* FOLD */
  char suffix[512];
};

static struct rule rules[MAX_RULES];
static int ruleCount;
static int parsed;

/* Paths of open descriptors and directory streams, as the program opened them. */
static struct {
  int fd;
  char path[4096];
} fds[MAX_TRACKED];
static struct {
  DIR* dir;
  char path[4096];
} dirs[MAX_TRACKED];

/* Recursive: a rule that fires writes its note through the real calls only,
 * but a nested call must never deadlock the program under test. */
static pthread_mutex_t shimLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

#define REAL(ret, name, params)                          \
  static ret(*real##name) params;                        \
  static ret(*getreal##name(void)) params {              \
    if (!real##name) *(void**)&real##name = next(#name); \
    return real##name;                                   \
  }

REAL(int, open, (const char*, int, ...))
REAL(ssize_t, read, (int, void*, size_t))
REAL(ssize_t, write, (int, const void*, size_t))
REAL(int, close, (int))
REAL(int, fstat, (int, struct stat*))
REAL(int, fcntl, (int, int, ...))
REAL(int, lstat, (const char*, struct stat*))
REAL(DIR*, opendir, (const char*))
REAL(struct dirent*, readdir, (DIR*))
REAL(int, closedir, (DIR*))
REAL(char*, getcwd, (char*, size_t))
REAL(int, chdir, (const char*))
REAL(int, mkdir, (const char*, mode_t))
REAL(long, syscall, (long, ...))
REAL(int, link, (const char*, const char*))
REAL(int, rename, (const char*, const char*))
REAL(int, unlink, (const char*))
REAL(int, fsync, (int))
REAL(int, futimens, (int, const struct timespec*))
REAL(int, openat, (int, const char*, int, ...))
REAL(int, rmdir, (const char*))
REAL(int, unlinkat, (int, const char*, int))
REAL(int, renameat, (int, const char*, int, const char*))
REAL(int, renameat2, (int, const char*, int, const char*, unsigned int))
REAL(int, linkat, (int, const char*, int, const char*, int))
REAL(int, mkdirat, (int, const char*, mode_t))
REAL(int, symlink, (const char*, const char*))
REAL(int, pthread_mutex_init, (pthread_mutex_t*, const pthread_mutexattr_t*))
REAL(int, pthread_cond_init, (pthread_cond_t*, const pthread_condattr_t*))
REAL(int, pthread_create, (pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))

static const struct {
  const char* name;
  int value;
} errnames[] = {
    {"EIO", EIO},
    {"ENOSPC", ENOSPC},
    {"EACCES", EACCES},
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EXDEV", EXDEV},
    {"ENOMEM", ENOMEM},
    {"EINVAL", EINVAL},
    {"ERANGE", ERANGE},
    {"EROFS", EROFS},
    {"EMFILE", EMFILE},
    {"EDQUOT", EDQUOT},
    {"EBADF", EBADF},
    {"ENOTDIR", ENOTDIR},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"EOVERFLOW", EOVERFLOW},
    {"EAGAIN", EAGAIN},
    {"EEXIST", EEXIST},
};

/* Reads the rules once. A sanitizer runtime calls in before the environment
 * is there; so the rules count as read only once the variable is seen. */
static void parse(void) {
  if (parsed) return;
  const char* text = getenv("KORVATEN_FAIL");
  if (!text) return;
  parsed = 1;
  char buf[4096];
  strncpy(buf, text, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  char* save = NULL;
  for (char* item = strtok_r(buf, ";", &save); item && ruleCount < MAX_RULES;
       item = strtok_r(NULL, ";", &save)) {
    struct rule* r = &rules[ruleCount];
    memset(r, 0, sizeof *r);
    r->shrink = -1;
    char* fields[4] = {NULL, NULL, NULL, NULL};
    int n = 0;
    for (char* p = item; n < 4; ++n) {
      fields[n] = p;
      char* colon = n < 3 ? strchr(p, ':') : NULL;
      if (!colon) {
        ++n;
        break;
      }
      *colon = '\0';
      p = colon + 1;
    }
    if (n < 3) continue;
    strncpy(r->func, fields[0], sizeof r->func - 1);
    r->nth = strcmp(fields[1], "*") == 0 ? 0 : atol(fields[1]);
    if (r->nth < 0 || (r->nth == 0 && strcmp(fields[1], "*") != 0)) continue;
    r->onwards = fields[1][0] != '\0' && fields[1][strlen(fields[1]) - 1] == '+';
    if (strncmp(fields[2], "GROW=", 5) == 0) {
      r->grow = atol(fields[2] + 5);
    } else if (strcmp(fields[2], "READER") == 0) {
      r->reader = 1;
    } else if (strncmp(fields[2], "SLOW=", 5) == 0) {
      r->slow = atol(fields[2] + 5);
    } else if (strncmp(fields[2], "SHORT=", 6) == 0) {
      r->cut = atol(fields[2] + 6);
    } else if (strcmp(fields[2], "SIGNALS") == 0) {
      r->signals = 1;
    } else if (strcmp(fields[2], "FOLD") == 0) {
      r->fold = 1;
    } else if (strncmp(fields[2], "SHRINK=", 7) == 0) {
      r->shrink = atol(fields[2] + 7);
    } else {
      for (size_t i = 0; i < sizeof errnames / sizeof errnames[0]; ++i)
        if (strcmp(errnames[i].name, fields[2]) == 0) r->err = errnames[i].value;
      if (r->err == 0) continue;
    }
    if (fields[3]) strncpy(r->suffix, fields[3], sizeof r->suffix - 1);
    ++ruleCount;
  }
}

/* SLOW opens waiting now, and the most that ever waited at once. */
static int slowWaiting;
static int slowMost;

static void noteslowmost(void) {
  const char* log = getenv("KORVATEN_FAULT_LOG");
  if (!log || slowMost == 0) return;
  int fd = getrealopen()(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "slow opens at once: %d\n", slowMost);
  if (n > 0) getrealwrite()(fd, line, (size_t)n);
  getrealclose()(fd);
}

static int endswith(const char* s, const char* suffix) {
  if (!s) return 0;
  size_t a = strlen(s), b = strlen(suffix);
  return a >= b && memcmp(s + a - b, suffix, b) == 0;
}

static void note(const struct rule* r) {
  const char* log = getenv("KORVATEN_FAULT_LOG");
  if (!log) return;
  int fd = getrealopen()(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char held[64] = "";
  if (r->signals) {
    static const struct {
      int sig;
      const char* name;
    } watched[] = {{SIGINT, " INT"},
                   {SIGTERM, " TERM"},
                   {SIGHUP, " HUP"},
                   {SIGQUIT, " QUIT"},
                   {SIGTSTP, " TSTP"}};
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, NULL, &now);
    strcpy(held, " held");
    for (size_t i = 0; i < sizeof watched / sizeof watched[0]; ++i)
      if (sigismember(&now, watched[i].sig)) strcat(held, watched[i].name);
  }
  char line[700];
  char nth[24] = "*";
  if (r->nth > 0) snprintf(nth, sizeof nth, "%ld", r->nth);
  int n = snprintf(line, sizeof line, "%s:%s:%s%s\n", r->func, nth, r->suffix, held);
  if (n > 0) getrealwrite()(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  getrealclose()(fd);
}

/* The rule that fires for this call, or NULL. A call counts towards a rule
 * when the function matches and one of the two paths ends in its suffix;
 * towards an EEXIST rule only when it creates exclusively. */
static struct rule* checkcall(const char* func, const char* path, const char* path2,
                              int exclusive) {
  struct rule* fired = NULL;
  pthread_mutex_lock(&shimLock);
  parse();
  for (int i = 0; i < ruleCount; ++i) {
    struct rule* r = &rules[i];
    if (strcmp(r->func, func) != 0) continue;
    if (r->suffix[0] && !endswith(path, r->suffix) && !endswith(path2, r->suffix)) continue;
    if (r->err == EEXIST && !exclusive) continue;
    const long seen = ++r->seen;
    if (r->nth == 0 || seen == r->nth) {
      if (seen == 1 || r->nth != 0) note(r);
      fired = r;
      break;
    }
    if ((r->slow > 0 || r->onwards) && r->seen > r->nth) {
      fired = r;
      break;
    }
  }
  pthread_mutex_unlock(&shimLock);
  return fired;
}

/* ---- The crash sweep (KORVATEN_CRASH_AT, KORVATEN_CRASH_TRACE) ---- */
extern char** environ;

static int crashParsed;
static long crashAt;    /* N; 0: no crash */
static int crashSig;    /* SIG */
static long secondAt;   /* M; 0: no second signal */
static int secondSig;   /* SIG2 */
static long callCount;  /* counted calls so far */
static long sinceFirst; /* counted calls since the first signal; -1 before it */
static int traceFd = -1;

static int signalnamed(const char* name) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"KILL", SIGKILL}, {"INT", SIGINT},   {"TERM", SIGTERM},
               {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"STOP", SIGSTOP}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(names[i].name, name) == 0) return names[i].value;
  return 0;
}

static const char* signalname(int sig) {
  return sig == SIGKILL   ? "KILL"
         : sig == SIGINT  ? "INT"
         : sig == SIGTERM ? "TERM"
         : sig == SIGHUP  ? "HUP"
         : sig == SIGSTOP ? "STOP"
                          : "QUIT";
}

/* Reads the crash settings once the environment is there (called with
 * shimLock held); false when neither is set. */
static int crashready(void) {
  if (!crashParsed) {
    if (environ == NULL) return 0;
    crashParsed = 1;
    sinceFirst = -1;
    const char* at = getenv("KORVATEN_CRASH_AT");
    if (at && *at) {
      char buf[128];
      strncpy(buf, at, sizeof buf - 1);
      buf[sizeof buf - 1] = '\0';
      char* save = NULL;
      const char* n = strtok_r(buf, ":", &save);
      const char* sig = strtok_r(NULL, ":", &save);
      const char* m = strtok_r(NULL, ":", &save);
      const char* sig2 = strtok_r(NULL, ":", &save);
      crashAt = n ? atol(n) : 0;
      crashSig = sig ? signalnamed(sig) : SIGKILL;
      if (crashSig == 0) crashAt = 0;
      secondAt = m ? atol(m) : 0;
      secondSig = sig2 ? signalnamed(sig2) : 0;
      if (secondSig == 0) secondAt = 0;
    }
    const char* trace = getenv("KORVATEN_CRASH_TRACE");
    if (trace && *trace)
      traceFd = getrealopen()(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  return crashAt > 0 || traceFd >= 0;
}

static void notesignal(const char* what, long nth, int sig, const char* func, const char* path) {
  const char* log = getenv("KORVATEN_FAULT_LOG");
  if (!log) return;
  int fd = getrealopen()(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%s:%ld:%s:%s %s\n", what, nth, signalname(sig), func,
                   path ? path : "-");
  if (n > 0) getrealwrite()(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  getrealclose()(fd);
}

/* One counted call, about to run: traced, and the signal it is to raise
 * raised (outside the lock: a handler's own calls count in turn). */
static void counted(const char* func, const char* path, const char* path2) {
  int sig = 0;
  long nth = 0;
  const char* what = NULL;
  pthread_mutex_lock(&shimLock);
  if (!crashready()) {
    pthread_mutex_unlock(&shimLock);
    return;
  }
  const long n = ++callCount;
  if (traceFd >= 0) {
    char line[8300];
    int k = snprintf(line, sizeof line, "%ld %s %s%s%s\n", n, func, path ? path : "-",
                     path2 ? " " : "", path2 ? path2 : "");
    if (k > 0) getrealwrite()(traceFd, line, (size_t)k < sizeof line ? (size_t)k : sizeof line - 1);
  }
  if (crashAt > 0 && n == crashAt) {
    sig = crashSig;
    nth = n;
    what = "crash";
    sinceFirst = 0;
  } else if (sinceFirst >= 0 && secondAt > 0 && ++sinceFirst == secondAt) {
    sig = secondSig;
    nth = secondAt;
    what = "second";
  }
  pthread_mutex_unlock(&shimLock);
  if (sig) {
    notesignal(what, nth, sig, func, path);
    raise(sig);
  }
}

static struct rule* check(const char* func, const char* path, const char* path2) {
  return checkcall(func, path, path2, 1);
}

/* Fails the call when a rule with an errno fires. */
#define FAIL_IF(func, path, path2, failvalue)   \
  do {                                          \
    struct rule* r_ = check(func, path, path2); \
    if (r_ && r_->err) {                        \
      errno = r_->err;                          \
      return failvalue;                         \
    }                                           \
  } while (0)

/* The path fd was opened by, copied for the calling thread, or NULL. */
static const char* fdpath(int fd) {
  static __thread char copy[4096];
  const char* found = NULL;
  pthread_mutex_lock(&shimLock);
  for (int i = 0; i < MAX_TRACKED; ++i)
    if (fds[i].fd == fd && fds[i].path[0]) {
      memcpy(copy, fds[i].path, sizeof copy);
      found = copy;
      break;
    }
  pthread_mutex_unlock(&shimLock);
  return found;
}

static void trackfd(int fd, const char* path) {
  pthread_mutex_lock(&shimLock);
  for (int i = 0; i < MAX_TRACKED; ++i)
    if (fds[i].path[0] == '\0' || fds[i].fd == fd) {
      fds[i].fd = fd;
      strncpy(fds[i].path, path, sizeof fds[i].path - 1);
      break;
    }
  pthread_mutex_unlock(&shimLock);
}

static void untrackfd(int fd) {
  pthread_mutex_lock(&shimLock);
  for (int i = 0; i < MAX_TRACKED; ++i)
    if (fds[i].fd == fd) fds[i].path[0] = '\0';
  pthread_mutex_unlock(&shimLock);
}

static const char* dirpath(DIR* dir) {
  for (int i = 0; i < MAX_TRACKED; ++i)
    if (dirs[i].dir == dir && dirs[i].path[0]) return dirs[i].path;
  return NULL;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  counted("open", path, NULL);
  const int exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (exclusive) FAIL_IF("create", path, NULL, -1);
  struct rule* r = checkcall("open", path, NULL, exclusive);
  if (r && r->err) {
    errno = r->err;
    return -1;
  }
  if (r && r->slow > 0) {
    pthread_mutex_lock(&shimLock);
    if (slowMost == 0) atexit(noteslowmost);
    if (++slowWaiting > slowMost) slowMost = slowWaiting;
    pthread_mutex_unlock(&shimLock);
    struct timespec wait = {r->slow / 1000000, (r->slow % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&shimLock);
    --slowWaiting;
    pthread_mutex_unlock(&shimLock);
  }
  /* READER: a reader is there while the FIFO is opened, and gone after. */
  int reader = r && r->reader ? getrealopen()(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  int fd = getrealopen()(path, flags, mode);
  if (reader >= 0) getrealclose()(reader);
  if (fd >= 0) trackfd(fd, path);
  return fd;
}

/* The descriptor whose reads answer EAGAIN while it is non-blocking, and how
 * many more times they may. */
static int wouldBlockFd = -1;
static int wouldBlockLeft;

/* Whether this read of fd answers EAGAIN (or, at the end, EIO) for a rule
 * that fired earlier; errno is set. */
static int stillwouldblock(int fd) {
  int fails = 0;
  pthread_mutex_lock(&shimLock);
  if (fd == wouldBlockFd) {
    if ((getrealfcntl()(fd, F_GETFL) & O_NONBLOCK) == 0) {
      wouldBlockFd = -1;
    } else {
      fails = 1;
      errno = --wouldBlockLeft > 0 ? EAGAIN : EIO;
    }
  }
  pthread_mutex_unlock(&shimLock);
  return fails;
}

ssize_t read(int fd, void* buf, size_t size) {
  if (stillwouldblock(fd)) return -1;
  const char* path = fdpath(fd);
  struct rule* r = path ? check("read", path, NULL) : NULL;
  if (r && r->err == EAGAIN) {
    pthread_mutex_lock(&shimLock);
    wouldBlockFd = fd;
    wouldBlockLeft = 1000;
    pthread_mutex_unlock(&shimLock);
  }
  if (r && r->err) {
    errno = r->err;
    return -1;
  }
  if (r && r->shrink >= 0) truncate(path, r->shrink);
  if (r && r->grow > 0) {
    int out = getrealopen()(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out >= 0) {
      char chunk[4096];
      memset(chunk, 'G', sizeof chunk);
      for (long left = r->grow; left > 0;) {
        size_t n = left < (long)sizeof chunk ? (size_t)left : sizeof chunk;
        if (getrealwrite()(out, chunk, n) <= 0) break;
        left -= (long)n;
      }
      getrealclose()(out);
    }
  }
  if (r && r->cut > 0 && size > (size_t)r->cut) size = (size_t)r->cut;
  return getrealread()(fd, buf, size);
}

/* One line for a write to standard output, in KORVATEN_CONSOLE_WRITES. */
static void noteconsolewrite(size_t size) {
  const char* record = getenv("KORVATEN_CONSOLE_WRITES");
  if (!record) return;
  int fd = getrealopen()(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[32];
  int n = snprintf(line, sizeof line, "%zu\n", size);
  if (n > 0) getrealwrite()(fd, line, (size_t)n);
  getrealclose()(fd);
}

ssize_t write(int fd, const void* buf, size_t size) {
  if (fd == STDOUT_FILENO) noteconsolewrite(size);
  const char* path = fdpath(fd);
  if (path) counted("write", path, NULL);
  if (path) FAIL_IF("write", path, NULL, -1);
  return getrealwrite()(fd, buf, size);
}

int close(int fd) {
  pthread_mutex_lock(&shimLock);
  if (fd == wouldBlockFd) wouldBlockFd = -1;
  pthread_mutex_unlock(&shimLock);
  const char* path = fdpath(fd);
  if (path) counted("close", path, NULL);
  struct rule* r = path ? check("close", path, NULL) : NULL;
  untrackfd(fd);
  int result = getrealclose()(fd);
  /* As close(2) has it: the descriptor is released even when it fails. */
  if (r && r->err) {
    errno = r->err;
    return -1;
  }
  return result;
}

int fstat(int fd, struct stat* st) {
  const char* path = fdpath(fd);
  if (path) FAIL_IF("fstat", path, NULL, -1);
  return getrealfstat()(fd, st);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const char* path = fdpath(fd);
  if (path) FAIL_IF("fcntl", path, NULL, -1);
  return getrealfcntl()(fd, cmd, arg);
}

int lstat(const char* path, struct stat* st) {
  struct rule* r = check("lstat", path, NULL);
  if (r && r->err) {
    errno = r->err;
    return -1;
  }
  int result = getreallstat()(path, st);
  if (result != 0 && errno == ENOENT && r && r->fold) {
    /* A file system that ignores letter case finds the name in lower case. */
    char lower[4096];
    strncpy(lower, path, sizeof lower - 1);
    lower[sizeof lower - 1] = '\0';
    char* name = strrchr(lower, '/');
    for (char* p = name ? name + 1 : lower; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    result = getreallstat()(lower, st);
    if (result != 0) errno = ENOENT;
  }
  return result;
}

DIR* opendir(const char* path) {
  FAIL_IF("opendir", path, NULL, NULL);
  DIR* dir = getrealopendir()(path);
  if (dir) {
    for (int i = 0; i < MAX_TRACKED; ++i)
      if (dirs[i].path[0] == '\0' || dirs[i].dir == dir) {
        dirs[i].dir = dir;
        strncpy(dirs[i].path, path, sizeof dirs[i].path - 1);
        break;
      }
  }
  return dir;
}

struct dirent* readdir(DIR* dir) {
  FAIL_IF("readdir", dirpath(dir), NULL, NULL);
  return getrealreaddir()(dir);
}

int closedir(DIR* dir) {
  struct rule* r = check("closedir", dirpath(dir), NULL);
  for (int i = 0; i < MAX_TRACKED; ++i)
    if (dirs[i].dir == dir) dirs[i].path[0] = '\0';
  int result = getrealclosedir()(dir);
  /* The stream is released either way. */
  if (r && r->err) {
    errno = r->err;
    return -1;
  }
  return result;
}

char* getcwd(char* buf, size_t size) {
  FAIL_IF("getcwd", NULL, NULL, NULL);
  return getrealgetcwd()(buf, size);
}

int chdir(const char* path) {
  FAIL_IF("chdir", path, NULL, -1);
  return getrealchdir()(path);
}

int mkdir(const char* path, mode_t mode) {
  counted("mkdir", path, NULL);
  FAIL_IF("mkdir", path, NULL, -1);
  return getrealmkdir()(path, mode);
}

/* The errno a refused renameat2 answers. EINVAL stands for a file system
 * that does not take RENAME_NOREPLACE (ntfs-3g, fusefat: FUSE without
 * RENAME2), but the kernel looks the target up before it asks the file
 * system, and a name that is there answers EEXIST all the same; the look
 * goes through this shim's lstat, so a FOLD rule makes it find the name in
 * another letter case, as fusefat does (measured: "b.nes" there, EEXIST;
 * "A.NES" beside "a.nes", EEXIST on fusefat, EINVAL on ntfs-3g; a free
 * name, EINVAL). */
static int renameat2error(int err, int todir, const char* to, unsigned int flags) {
  if (err != EINVAL || !(flags & 1u /* RENAME_NOREPLACE */) || to == NULL) return err;
  struct stat st;
  const int there = to[0] == '/' || todir == AT_FDCWD
                        ? lstat(to, &st) == 0
                        : fstatat(todir, to, &st, AT_SYMLINK_NOFOLLOW) == 0;
  return there ? EEXIST : EINVAL;
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_renameat2
  if (number == SYS_renameat2) {
    counted("renameat2", (const char*)a[1], (const char*)a[3]);
    struct rule* r = check("renameat2", (const char*)a[1], (const char*)a[3]);
    if (r && r->err) {
      errno = renameat2error(r->err, (int)a[2], (const char*)a[3], (unsigned int)a[4]);
      return -1;
    }
  }
#endif
  return getrealsyscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int link(const char* from, const char* to) {
  counted("link", from, to);
  FAIL_IF("link", from, to, -1);
  return getreallink()(from, to);
}

int rename(const char* from, const char* to) {
  counted("rename", from, to);
  FAIL_IF("rename", from, to, -1);
  return getrealrename()(from, to);
}

int unlink(const char* path) {
  counted("unlink", path, NULL);
  FAIL_IF("unlink", path, NULL, -1);
  return getrealunlink()(path);
}

int rmdir(const char* path) {
  counted("rmdir", path, NULL);
  FAIL_IF("rmdir", path, NULL, -1);
  return getrealrmdir()(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  const char* func = (flags & AT_REMOVEDIR) ? "rmdir" : "unlink";
  counted(func, path, NULL);
  FAIL_IF(func, path, NULL, -1);
  return getrealunlinkat()(dirfd, path, flags);
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
  counted("rename", from, to);
  FAIL_IF("rename", from, to, -1);
  return getrealrenameat()(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags) {
  counted("renameat2", from, to);
  struct rule* r = check("renameat2", from, to);
  if (r && r->err) {
    errno = renameat2error(r->err, todir, to, flags);
    return -1;
  }
  return getrealrenameat2()(fromdir, from, todir, to, flags);
}

int linkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  counted("link", from, to);
  FAIL_IF("link", from, to, -1);
  return getreallinkat()(fromdir, from, todir, to, flags);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  counted("mkdir", path, NULL);
  FAIL_IF("mkdir", path, NULL, -1);
  return getrealmkdirat()(dirfd, path, mode);
}

int symlink(const char* text, const char* path) {
  counted("symlink", path, NULL);
  FAIL_IF("symlink", path, NULL, -1);
  return getrealsymlink()(text, path);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  counted("open", path, NULL);
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) FAIL_IF("create", path, NULL, -1);
  FAIL_IF("open", path, NULL, -1);
  int fd = getrealopenat()(dirfd, path, flags, mode);
  if (fd >= 0) trackfd(fd, path);
  return fd;
}

int fsync(int fd) {
  const char* path = fdpath(fd);
  if (path) counted("fsync", path, NULL);
  if (path) FAIL_IF("fsync", path, NULL, -1);
  return getrealfsync()(fd);
}

int futimens(int fd, const struct timespec times[2]) {
  const char* path = fdpath(fd);
  if (path) FAIL_IF("futimens", path, NULL, -1);
  return getrealfutimens()(fd, times);
}

/* The reader threads' set-up: these report failure by their result. */
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
  struct rule* r = check("pthread_mutex_init", NULL, NULL);
  if (r && r->err) return r->err;
  return getrealpthread_mutex_init()(mutex, attr);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  struct rule* r = check("pthread_cond_init", NULL, NULL);
  if (r && r->err) return r->err;
  return getrealpthread_cond_init()(cond, attr);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  struct rule* r = check("pthread_create", NULL, NULL);
  if (r && r->err) return r->err;
  return getrealpthread_create()(thread, attr, run, arg);
}

/* The allocators: looked up before main, so the lookup itself never meets a
 * rule. A request made while dlsym runs is served from a small static pool
 * (zeroed, as calloc wants), which is never given back. */
static void* (*realmalloc)(size_t);
static void* (*realcalloc)(size_t, size_t);
static void* (*realrealloc)(void*, size_t);
static void (*realfree)(void*);
static int resolving;
static int started; /* the constructor has run: main is near */
static _Alignas(16) char pool[4096];
static size_t poolUsed;

static void init(void) {
  resolving = 1;
  *(void**)&realmalloc = next("malloc");
  *(void**)&realcalloc = next("calloc");
  *(void**)&realrealloc = next("realloc");
  *(void**)&realfree = next("free");
  resolving = 0;
}

static void* frompool(size_t size) {
  size_t need = (size + 15) & ~(size_t)15;
  if (poolUsed + need > sizeof pool) return NULL;
  void* p = pool + poolUsed;
  poolUsed += need;
  return p;
}

static int inpool(const void* p) {
  return (const char*)p >= pool && (const char*)p < pool + sizeof pool;
}

__attribute__((constructor)) static void start(void) {
  if (!realmalloc) init();
  started = 1;
  parse();
}

/* Whether an allocation of size bytes by func is to fail. */
static int allocfails(const char* func, size_t size) {
  if (!started || ruleCount == 0) return 0;
  char text[40];
  snprintf(text, sizeof text, "size=%zu", size);
  struct rule* r = check(func, text, NULL);
  if (r && r->err) {
    errno = r->err;
    return 1;
  }
  return 0;
}

void* malloc(size_t size) {
  if (!realmalloc) {
    if (resolving) return frompool(size);
    init();
  }
  if (allocfails("malloc", size)) return NULL;
  return realmalloc(size);
}

void* calloc(size_t count, size_t size) {
  if (!realcalloc) {
    if (resolving) return count != 0 && size > SIZE_MAX / count ? NULL : frompool(count * size);
    init();
  }
  if (count != 0 && size <= SIZE_MAX / count && allocfails("calloc", count * size)) return NULL;
  return realcalloc(count, size);
}

void* realloc(void* old, size_t size) {
  if (inpool(old)) {
    /* From the pool: moved to the real heap, never given back. */
    void* p = malloc(size);
    size_t left = (size_t)(pool + sizeof pool - (const char*)old);
    if (p) memcpy(p, old, size < left ? size : left);
    return p;
  }
  if (!realrealloc) {
    if (resolving) return frompool(size);
    init();
  }
  if (allocfails("realloc", size)) return NULL;
  return realrealloc(old, size);
}

void free(void* p) {
  if (!p || inpool(p)) return;
  if (!realfree) {
    if (resolving) return;
    init();
  }
  realfree(p);
}
