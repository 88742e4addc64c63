// The platform interface on Windows, on the C run-time library (MinGW-w64,
// msvcrt). Every narrow-string call here takes names in the process's ANSI
// code page; the manifest in korvaten.rc makes that UTF-8 (Windows 10 1903
// and later), so every name on disk can be seen, opened and created.
#include <conio.h>
#include <direct.h>
#include <dirent.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// The start-up code expands wildcards in the arguments, as Windows console
// programs traditionally do: an argument such as *.nes becomes the matching
// names, and a pattern that matches nothing (-r*_bad.*) stays as typed.
extern "C" {
int _dowildcard = -1;
}

struct PlatDir {
  DIR* dir;
};

namespace {

// _read and _write take an unsigned int count; larger requests go in pieces.
constexpr unsigned int kMaxChunk = 1u << 30;

unsigned int chunk(std::size_t size) {
  return size > kMaxChunk ? kMaxChunk : static_cast<unsigned int>(size);
}

// Writes all of data to fd, retrying short writes.
bool writeall(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    int n = ::_write(fd, data, chunk(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The console handle behind standard output or input, or null when that
// stream is a file, a pipe or the NUL device. (_isatty cannot tell: it is
// true for every character device, NUL included.)
HANDLE consolehandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

}  // namespace

bool platgetcwd(char* buf, std::size_t size) {
  return ::_getcwd(buf, static_cast<int>(size > INT_MAX ? INT_MAX : size)) != nullptr;
}

int platchdir(const char* path) { return ::_chdir(path) == 0 ? 0 : -1; }

void platmkdir(const char* path) { (void)::_mkdir(path); }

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
  // A directory fails to open at all; a device (NUL, CON, COM1) opens, and
  // the type check on the open descriptor turns it away.
  int fd = ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return -1;
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return -1;
  }
  return fd;
}

long long platread(int fd, void* buf, std::size_t size) {
  int n = ::_read(fd, buf, chunk(size));
  return n < 0 ? -1 : n;
}

long long platfilesize(int fd) {
  long long size = ::_filelengthi64(fd);
  return size < 0 ? -1 : size;
}

int platclose(int fd) { return ::_close(fd) == 0 ? 0 : -1; }

int platopenlog(const char* name) {
  return ::_open(name, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

bool platwritelog(int fd, const char* data, std::size_t size) { return writeall(fd, data, size); }

void platconsole(const char* data, std::size_t size) {
  HANDLE console = consolehandle(STD_OUTPUT_HANDLE);
  if (console == nullptr) {
    // A file or a pipe: the bytes as they are, through the text-mode
    // descriptor, which writes each "\n" as "\r\n" as printf does.
    (void)writeall(1, data, size);
    return;
  }
  // A console shows text in its own code page, not the program's: names go
  // out as UTF-16, so every character shows as it is named on disk. Each
  // piece of output is whole text, never half a character. Lines are cut at
  // each "\n", which goes out as "\r\n".
  std::size_t done = 0;
  while (done < size) {
    std::size_t end = done;
    while (end < size && data[end] != '\n') ++end;
    int length = static_cast<int>(end - done);
    int n = length == 0 ? 0 : ::MultiByteToWideChar(CP_ACP, 0, data + done, length, nullptr, 0);
    wchar_t* wide =
        static_cast<wchar_t*>(std::malloc((static_cast<std::size_t>(n) + 2) * sizeof(wchar_t)));
    if (wide == nullptr) return;
    if (n > 0) n = ::MultiByteToWideChar(CP_ACP, 0, data + done, length, wide, n);
    if (n < 0) n = 0;
    if (end < size) {
      wide[n++] = L'\r';
      wide[n++] = L'\n';
      ++end;
    }
    DWORD written;
    (void)::WriteConsoleW(console, wide, static_cast<DWORD>(n), &written, nullptr);
    std::free(wide);
    done = end;
  }
}

void platwaitkey() {
  if (consolehandle(STD_INPUT_HANDLE) != nullptr) {
    // One key without echo and without Enter; then what is left of it (the
    // second code of an arrow or function key) and any keys typed ahead are
    // discarded, as fflush(stdin) would.
    (void)::_getch();
    while (::_kbhit()) (void)::_getch();
    return;
  }
  // Not a console: at most one byte, and the end of input returns at once.
  unsigned char key;
  (void)::_setmode(0, _O_BINARY);
  (void)::_read(0, &key, 1);
}

namespace {

// Moves a regular file to another volume: copy into a target created
// exclusively, flush it to disk, check it, then remove the source. On any
// failure the partial target is removed and the source stays.
int movebycopy(const char* from, const char* to) {
  int in = ::_open(from, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (in < 0) return -1;
  struct _stat64 st;
  if (::_fstat64(in, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(in);
    return -1;
  }
  int out =
      ::_open(to, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (out < 0) {
    ::_close(in);
    return -1;
  }
  static char buf[1 << 16];
  bool ok = true;
  long long copied = 0;
  for (;;) {
    int n = ::_read(in, buf, sizeof buf);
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
  if (ok && ::_filelengthi64(in) != copied) ok = false;
  if (ok) {
    struct __utimbuf64 times = {st.st_atime, st.st_mtime};
    (void)::_futime64(out, &times);
  }
  if (ok && ::_commit(out) != 0) ok = false;
  if (::_close(out) != 0) ok = false;
  ::_close(in);
  // A read-only source cannot be removed: the copy goes, the source stays.
  if (ok && ::_unlink(from) != 0) ok = false;
  if (!ok) {
    ::_unlink(to);
    return -1;
  }
  return 0;
}

}  // namespace

int platrename(const char* from, const char* to) {
  // A file renamed onto its own path stays as it is.
  if (std::strcmp(from, to) == 0) {
    struct _stat64 st;
    return ::_stat64(from, &st) == 0 ? 0 : -1;
  }
  // rename() is MoveFile, which on another volume copies without flushing
  // and may leave a partial target behind; MoveFileEx without flags renames
  // within the volume only and never replaces an existing file.
  if (::MoveFileExA(from, to, 0)) return 0;
  if (::GetLastError() == ERROR_NOT_SAME_DEVICE) return movebycopy(from, to);
  return -1;
}

bool platabsolute(const char* path) {
  bool drive =
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
  return drive || path[0] == '/' || path[0] == '\\';
}
