// The platform interface on Windows, on the C run-time library (MinGW-w64,
// msvcrt). Every narrow-string call here takes names in the process's ANSI
// code page; the manifest in korvaten.rc makes that UTF-8 (Windows 10 1903
// and later), so every name on disk can be seen, opened and created.
#include <conio.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

// The start-up code expands wildcards in the arguments, as Windows console
// programs traditionally do: an argument such as *.nes becomes the matching
// names, and a pattern that matches nothing (-r*_bad.*) stays as typed.
extern "C" {
int _dowildcard = -1;
}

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

int platopenregular(const char* path, long long* size) {
  // A directory fails to open at all; a device (NUL, CON, COM1) opens, and
  // the type check on the open descriptor turns it away.
  int fd = ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return -1;
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return -1;
  }
  if (size != nullptr) *size = static_cast<long long>(st.st_size);
  return fd;
}

namespace {

// The two halves Windows gives a file's index and size in, as one number.
unsigned long long joinhalves(DWORD high, DWORD low) {
  return (static_cast<unsigned long long>(high) << 32) | low;
}

}  // namespace

bool platfileid(int fd, PlatFileId* id) {
  // _fstat64 gives no file index: the handle is asked.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = joinhalves(info.nFileIndexHigh, info.nFileIndexLow);
  return true;
}

int platopenahead(const char* path, const PlatFileId& busy, long long* size) {
  // CreateFile with FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself; the
  // one GetFileInformationByHandle then tells a link, a directory and the
  // busy file apart, and a device (NUL, CON) is no disk file.
  HANDLE h =
      ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  int result = 0;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    result = -1;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
             (info.dwVolumeSerialNumber == busy.volume &&
              joinhalves(info.nFileIndexHigh, info.nFileIndexLow) == busy.index)) {
    result = -2;
  } else {
    result = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (result >= 0) {
      if (size != nullptr)
        *size = static_cast<long long>(joinhalves(info.nFileSizeHigh, info.nFileSizeLow));
      return result;
    }
    result = -1;
  }
  ::CloseHandle(h);
  return result;
}

long long platread(int fd, void* buf, std::size_t size) {
  int n = ::_read(fd, buf, chunk(size));
  return n < 0 ? -1 : n;
}

int platlastbyte(const char* name) {
  long long size = 0;
  int fd = platopenregular(name, &size);
  if (fd < 0) return -1;
  unsigned char last = 0;
  int n = 0;
  if (size > 0 && ::_lseeki64(fd, size - 1, SEEK_SET) == size - 1) n = ::_read(fd, &last, 1);
  ::_close(fd);
  return n == 1 ? last : -1;
}

long long platfilesize(int fd) {
  long long size = ::_filelengthi64(fd);
  return size < 0 ? -1 : size;
}

long long platmicros() {
  LARGE_INTEGER frequency, now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&now);
  long long ticks = now.QuadPart, perSecond = frequency.QuadPart;
  return ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond;
}

int platclose(int fd) { return ::_close(fd) == 0 ? 0 : -1; }

void platadvisehuge(void*, std::size_t) {}

int platopenlog(const char* name) {
  // Append access only: the system then puts every WriteFile at the end of
  // the file whole, also while another process appends (the run-time's
  // _O_APPEND seeks first, then writes: two steps another writer can come
  // between). Others may read and append meanwhile.
  HANDLE h = ::CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd < 0 ? -1 : fd;
}

namespace {

// Writes all of data with WriteFile, one call unless the system writes less;
// the count that reached the file in written.
bool writehandle(HANDLE h, const char* data, std::size_t size, std::size_t* written) {
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    DWORD n = 0;
    DWORD want = chunk(size - done);
    if (!::WriteFile(h, data + done, want, &n, nullptr) || n == 0) {
      ok = false;
      break;
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  return ok;
}

}  // namespace

namespace {
void hold();
void release();
}  // namespace

bool platwritelog(int fd, const char* data, std::size_t size, std::size_t* written) {
  if (written != nullptr) *written = 0;
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  // Held, so that a console event's line waits for this one to end.
  hold();
  bool ok = writehandle(h, data, size, written);
  release();
  return ok;
}

namespace {

// What a run holds, a directory or the log, as two mutexes named by the
// thing's identity (volume serial number and file index), in the global
// namespace so that runs of every user signed in see each other, which the
// system releases with the process (a name that cannot be had, another
// user's made without access for this one, holds nothing: leftovers are
// then kept, the log never taken back): the gate, held while a run looks whether it is
// alone there, and the live mark, which each run keeps open for as long as
// it lives. A mark that exists already when a run opens it, under the gate,
// is another run's.
struct Hold {
  HANDLE gate;
  HANDLE live;
  bool gateHeld;
  char liveName[96];
};

bool holdnames(HANDLE h, const char* what, char* gate, char* live) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  for (char* out : {gate, live})
    std::snprintf(out, 96, "Global\\KORVATEN-%s-%s-%08lx-%08lx%08lx", what,
                  out == gate ? "gate" : "live",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
  return true;
}

// Waits for the gate (an owner that died leaves it abandoned: taken).
bool takegate(Hold& hold, DWORD wait) {
  DWORD got = ::WaitForSingleObject(hold.gate, wait);
  hold.gateHeld = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
  return hold.gateHeld;
}

void releasegate(Hold& hold) {
  if (hold.gateHeld) ::ReleaseMutex(hold.gate);
  hold.gateHeld = false;
}

// Under the gate: opens the live mark anew; true when no other run has it.
bool markalone(Hold& hold) {
  if (hold.live != nullptr) ::CloseHandle(hold.live);
  hold.live = ::CreateMutexA(nullptr, FALSE, hold.liveName);
  return hold.live != nullptr && ::GetLastError() != ERROR_ALREADY_EXISTS;
}

Hold logHold;
bool logHeld = false;
Hold dirHolds[2];
int dirHoldCount = 0;

}  // namespace

bool platholdlog(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  char gate[96];
  if (h == INVALID_HANDLE_VALUE || !holdnames(h, "log", gate, logHold.liveName)) return false;
  logHold.gate = ::CreateMutexA(nullptr, FALSE, gate);
  if (logHold.gate == nullptr || !takegate(logHold, INFINITE)) return false;
  (void)markalone(logHold);
  releasegate(logHold);
  logHeld = logHold.live != nullptr;
  return logHeld;
}

bool platwritelogend(int fd, const char* data, std::size_t size, std::size_t* written,
                     long long* end) {
  // An append-only handle keeps no position of its own, and the size after
  // the append holds another run's bytes when one appended in between: the
  // size is where this append ended only when no other run holds the log,
  // with the gate held over the append so none can begin to.
  *end = -1;
  bool gated = logHeld && takegate(logHold, INFINITE);
  bool alone = gated && markalone(logHold);
  bool ok = platwritelog(fd, data, size, written);
  if (ok && alone) *end = platfilesize(fd);
  if (gated) releasegate(logHold);
  return ok;
}

bool plattakeback(int fd, long long end, long long size) {
  // The log is open for appending only, which cannot shorten it: a second
  // handle to the same file, with write access, does (ReOpenFile); only
  // while no other run holds the log, under the gate, so none can append
  // meanwhile.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (!logHeld || h == INVALID_HANDLE_VALUE || end < size) return false;
  if (!takegate(logHold, INFINITE)) return false;
  bool ok = false;
  if (markalone(logHold)) {
    HANDLE w = ::ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (w != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER now, to;
      to.QuadPart = size;
      ok = ::GetFileSizeEx(w, &now) && now.QuadPart == end &&
           ::SetFilePointerEx(w, to, nullptr, FILE_BEGIN) && ::SetEndOfFile(w);
      ::CloseHandle(w);
    }
  }
  releasegate(logHold);
  return ok;
}

PlatHold platholddirs(const char* const* dirs, int count) {
  PlatHold result = kHoldAlone;
  for (int i = 0; i < count && dirHoldCount < 2; ++i) {
    HANDLE h = ::CreateFileA(dirs[i], FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    Hold& hold = dirHolds[dirHoldCount];
    char gate[96];
    bool named = h != INVALID_HANDLE_VALUE && holdnames(h, "dir", gate, hold.liveName);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!named) {
      result = kHoldUnknown;
      continue;
    }
    bool twice = false;
    for (int j = 0; j < dirHoldCount; ++j)
      twice = twice || std::strcmp(dirHolds[j].liveName, hold.liveName) == 0;
    if (twice) continue;
    hold.live = nullptr;
    hold.gateHeld = false;
    hold.gate = ::CreateMutexA(nullptr, FALSE, gate);
    if (hold.gate == nullptr) {
      result = kHoldUnknown;
      continue;
    }
    ++dirHoldCount;
    // Another run's gate held: it is looking, or recovering, there.
    if (!takegate(hold, 0) || !markalone(hold))
      if (result == kHoldAlone) result = kHoldShared;
  }
  if (result != kHoldAlone) {
    // No gate stays held while another is waited for; a live mark is made
    // only under its gate, so no run that looks finds this one missing.
    platsharedirs();
    for (int i = 0; i < dirHoldCount; ++i) {
      Hold& hold = dirHolds[i];
      if (hold.live != nullptr) continue;
      if (takegate(hold, INFINITE)) (void)markalone(hold);
      releasegate(hold);
      if (hold.live == nullptr) result = kHoldUnknown;
    }
  }
  return result;
}

// A file open for its lock would stop this run's own rename of it, as
// Windows refuses to rename a file another handle holds without
// FILE_SHARE_DELETE: no lock is taken (docs/windows.md).
int platlockrom(const char*) { return -1; }

void platunlockrom(int) {}

void platsharedirs() {
  for (int i = 0; i < dirHoldCount; ++i) releasegate(dirHolds[i]);
}

bool platconsoleisterminal() { return consolehandle(STD_OUTPUT_HANDLE) != nullptr; }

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

// The temporary copy of a move in progress, which a console event (Ctrl-C,
// Ctrl-Break, the console window closed, log-off, shut-down) removes. The
// system calls the handler on a thread of its own, a new one for each event,
// while the main thread runs on; these take the place of the POSIX signal
// mask:
// - `holding` counts the main thread's holds: while it creates the copy or
//   commits a move, the handler waits for that to finish.
// - `ending` is set once, by the one handler that cleans up and ends the
//   process. Every later event's handler waits for that end; none returns
//   FALSE, which would let the system end the process mid-cleanup.
// - The main thread takes a hold first and looks at `ending` second; the
//   handler sets `ending` first and looks at `holding` second (each an
//   interlocked, fully ordered operation). So either the handler sees the
//   hold and waits for the commit to end, or the main thread sees `ending`
//   and blocks until the process ends, never beginning another commit.
char tempPath[kPathSize];
volatile LONG tempArmed = 0;
volatile LONG holding = 0;
volatile LONG ending = 0;
// The log the handler leaves its line in, and the composer of that line
// (platmarkinterrupts); set and cleared under a hold.
HANDLE interruptLog = INVALID_HANDLE_VALUE;
PlatInterruptLine interruptLine = nullptr;

// What ended the run, for that line.
const char* causeof(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the closing of the console window";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shut-down";
    default:
      return "a console event";
  }
}

// The exit status of a run ended by a console event. Not the system's own
// STATUS_CONTROL_C_EXIT (0xC000013A): that is negative as the signed number
// a batch file compares, so `if errorlevel 1` would take the run for a
// success. 1 is the status of a run that stopped on an error: an
// interrupted run never looks complete.
constexpr UINT kInterruptedStatus = 1;

void hold() {
  // A hold inside a hold goes on: the handler waits for the outer one.
  if (::InterlockedIncrement(&holding) > 1) return;
  if (::InterlockedCompareExchange(&ending, 0, 0) == 0) return;
  // A handler has taken over: it waits for no hold of ours that is not yet
  // begun. Give it back and wait for the end of the process.
  ::InterlockedDecrement(&holding);
  for (;;) ::Sleep(INFINITE);
}

void release() { ::InterlockedDecrement(&holding); }

BOOL WINAPI onconsoleevent(DWORD event) {
  if (::InterlockedCompareExchange(&ending, 1, 0) != 0) {
    for (;;) ::Sleep(INFINITE);  // another handler is cleaning up
  }
  while (::InterlockedCompareExchange(&holding, 0, 0) != 0) ::Sleep(1);
  // Opened with FILE_SHARE_DELETE, the copy can go while still open.
  const bool copyRemoved = ::InterlockedCompareExchange(&tempArmed, 0, 0) != 0;
  if (copyRemoved) (void)::DeleteFileA(tempPath);
  // The run's line in the log: no log write is under way (each holds), and
  // none begins now.
  if (interruptLog != INVALID_HANDLE_VALUE && interruptLine != nullptr) {
    std::size_t size = 0;
    const char* text = interruptLine(causeof(event), copyRemoved, &size);
    (void)writehandle(interruptLog, text, size, nullptr);
  }
  // TerminateProcess rather than ExitProcess: the main thread is stopped
  // wherever it stands, perhaps holding a lock of the C run-time (its heap,
  // a stream), which the DLLs' shut-down code that ExitProcess runs could
  // wait for; nothing is lost, as the log and the console are written
  // through handles and nothing is buffered by the run-time library.
  (void)::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
  for (;;) ::Sleep(INFINITE);
}

// Opens a file or directory for its identity only; a link as itself.
HANDLE openidentity(const char* path) {
  char plain[kPathSize];
  std::size_t n = std::strlen(path);
  if (n >= sizeof plain) return INVALID_HANDLE_VALUE;
  std::memcpy(plain, path, n + 1);
  // "C:\dir\" names the directory as "C:\dir" does; "C:\" stays.
  while (n > 3 && (plain[n - 1] == '\\' || plain[n - 1] == '/')) plain[--n] = '\0';
  return ::CreateFileA(plain, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

}  // namespace

void platinit() { (void)::SetConsoleCtrlHandler(onconsoleevent, TRUE); }

void platmarkinterrupts(int fd, PlatInterruptLine compose) {
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  hold();
  interruptLine = h == INVALID_HANDLE_VALUE ? nullptr : compose;
  interruptLog = h;
  release();
}

bool platsamefile(const char* a, const char* b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  HANDLE ha = openidentity(a);
  if (ha == INVALID_HANDLE_VALUE) return false;
  bool ok = ::GetFileInformationByHandle(ha, &ia) != 0;
  ::CloseHandle(ha);
  HANDLE hb = ok ? openidentity(b) : INVALID_HANDLE_VALUE;
  if (hb == INVALID_HANDLE_VALUE) return false;
  ok = ::GetFileInformationByHandle(hb, &ib) != 0;
  ::CloseHandle(hb);
  return ok && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

PlatRenameResult platrenamenoreplace(const char* from, const char* to) {
  // rename() is MoveFile, which on another volume copies without flushing
  // and may leave a partial target behind; MoveFileEx without flags renames
  // within the volume only and never replaces an existing file.
  if (::MoveFileExA(from, to, 0)) return kRenamed;
  DWORD error = ::GetLastError();
  if (error == ERROR_NOT_SAME_DEVICE) return kRenameOtherVolume;
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return kRenameTargetExists;
  return kRenameFailed;
}

// MoveFileEx never replaces, so no caller needs these two here.
PlatRenameResult platrenamebylink(const char*, const char*) { return kRenameUnsupported; }

PlatRenameResult platrenameplain(const char* from, const char* to) {
  PlatRenameResult result = platrenamenoreplace(from, to);
  return result == kRenameTargetExists ? kRenameFailed : result;
}

int platcreatenew(const char* path) {
  HANDLE h =
      ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return ::CloseHandle(h) ? 0 : -1;
  DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? -2
         : error == ERROR_FILENAME_EXCED_RANGE                       ? -3
                                                                     : -1;
}

int platregularsize(const char* path, long long* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return 0;
  *size = static_cast<long long>(joinhalves(data.nFileSizeHigh, data.nFileSizeLow));
  return 1;
}

bool platidentitysure(const char*) { return true; }

int platlinkcount(const char* path) {
  HANDLE h = openidentity(path);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  int links = ::GetFileInformationByHandle(h, &info) ? static_cast<int>(info.nNumberOfLinks) : 0;
  ::CloseHandle(h);
  return links;
}

int platcreatetemp(const char* path) {
  std::size_t n = std::strlen(path);
  if (n >= sizeof tempPath) return -1;
  hold();
  HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  int fd = -1;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    fd = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? -2
         : error == ERROR_FILENAME_EXCED_RANGE                       ? -3
                                                                     : -1;
  } else {
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(h);
      (void)::DeleteFileA(path);
      fd = -1;
    } else {
      std::memcpy(tempPath, path, n + 1);
      ::InterlockedExchange(&tempArmed, 1);
    }
  }
  release();
  return fd;
}

void platforgettemp() { ::InterlockedExchange(&tempArmed, 0); }

bool platwrite(int fd, const void* data, std::size_t size) {
  return writeall(fd, static_cast<const char*>(data), size);
}

void platcopyattributes(int from, int to) {
  struct _stat64 st;
  if (::_fstat64(from, &st) != 0) return;
  struct __utimbuf64 times = {st.st_atime, st.st_mtime};
  (void)::_futime64(to, &times);
}

bool platflush(int fd) { return ::_commit(fd) == 0; }

bool platflushdir(const char*) { return true; }

bool platflushname(const char* path) {
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return true;
  HANDLE h =
      ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  return ok;
}

bool platflushisnotenough(const char*) { return false; }

bool platflushfilesystem(const char*) { return true; }

// Every file system Windows mounts (NTFS, FAT32, exFAT, ReFS, a share)
// holds names of 255 characters; the volume is not asked (Wine prints a
// warning for every such question on a folder of the host).
std::size_t platnamemax(const char*) { return 255; }

bool platremove(const char* path) { return ::_unlink(path) == 0; }

bool platexists(const char* path) { return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// The commits nest (a move's commit holds a rename that holds one too):
// holding counts them.
void platbegincommit() { hold(); }

void platendcommit() { release(); }

int platreadlink(const char* path, char*, std::size_t) {
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  // A link or junction is not made anew on another volume, nor copied.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? -1 : 0;
}

bool platsymlink(const char*, const char*) { return false; }

unsigned long platuniquenumber() {
  static unsigned long long counter = 0;
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  unsigned long long x = static_cast<unsigned long long>(now.QuadPart) ^
                         (static_cast<unsigned long long>(::GetCurrentProcessId()) << 40) ^
                         ++counter;
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned long>(x ^ (x >> 31));
}

bool platabsolute(const char* path) {
  bool drive =
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
  return drive || path[0] == '/' || path[0] == '\\';
}
