// The operating-system services the program relies on, behind one small
// interface. platform-posix.cpp, threads-posix.cpp and enumerate-posix.cpp
// (the directory enumeration) implement it for Linux (and macOS),
// platform-win32.cpp, threads-win32.cpp and enumerate-win32.cpp for
// Windows; what is the same on both is written once, in copyfile.cpp (the
// move across file systems). Nothing else in the program includes a system
// header that differs between the two.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#define KORVATEN_PATH_SIZE 260
#define KORVATEN_SEPARATOR '\\'
#else
#include <climits>
#define KORVATEN_PATH_SIZE PATH_MAX
#define KORVATEN_SEPARATOR '/'
#endif

// Size of every path buffer, terminator included.
constexpr std::size_t kPathSize = KORVATEN_PATH_SIZE;
// The directory separator appended to directory paths.
constexpr char kSeparator = KORVATEN_SEPARATOR;

// An open directory enumeration.
struct PlatDir;

// Stands in for _getcwd(buf, size). Fills buf with the absolute path of the
// current directory and returns true, or returns false when the path cannot
// be had or does not fit in size bytes (the buffer is then unspecified).
bool platgetcwd(char* buf, std::size_t size);

// Stands in for _chdir. Returns 0 on success, -1 on failure.
int platchdir(const char* path);

// Stands in for _mkdir: creates one directory level. The result is not
// reported; the caller finds out by changing into it.
void platmkdir(const char* path);

// Stand in for opendir, readdir, rewinddir and closedir (on Windows
// FindFirstFileExW, FindNextFileW and FindClose, each name whole in the
// ANSI code page). platreaddir returns the name of the next entry ("." and
// ".." included), or null at the end of the enumeration and when the next
// entry cannot be read (a share that drops, EIO; an offset a 32-bit call
// cannot hold, EOVERFLOW; a directory that went while listed, ENOENT; a name
// the code page cannot hold); the name stays valid until the next call on
// the same enumeration.
// platreaddirfailed tells the two nulls apart: true when the enumeration
// ended by a failure, until the next rewind. platclosedir releases the
// enumeration whatever it returns (0 on success).
PlatDir* platopendir(const char* path);
const char* platreaddir(PlatDir* dir);
bool platreaddirfailed(const PlatDir* dir);
void platrewinddir(PlatDir* dir);
int platclosedir(PlatDir* dir);

// Stands in for fopen(path, "rb") on a file whose contents are to be read.
// Unlike fopen it opens only a regular file (links are followed): a
// directory, FIFO, device or socket fails at once and never blocks. Returns
// a descriptor >= 0, or -1 on failure. When size is given, it receives the
// file's size as the type check found it (fstat, _fstat64), which costs no
// further call.
int platopenregular(const char* path, long long* size = nullptr);

// A file's identity: its device and inode number (on Windows the volume
// serial number and file index).
struct PlatFileId {
  unsigned long long volume;
  unsigned long long index;
};

// Stands in for fstat on an open descriptor, for the file's identity alone.
// Returns false when it cannot be had.
bool platfileid(int fd, PlatFileId* id);

// Stands in for platopenregular on a thread that reads a file before the run
// reaches it, which is right only where reading it then gives the same
// bytes: a symbolic link is not followed (open with O_NOFOLLOW; on Windows
// FILE_FLAG_OPEN_REPARSE_POINT), and the file busy names (the run's log,
// under whatever name) is not read. Either returns -2: the run reads that
// entry itself at its turn. Otherwise as platopenregular: a descriptor >= 0,
// or -1 on failure, with the file's size in size when it is given.
int platopenahead(const char* path, const PlatFileId& busy, long long* size = nullptr);

// Stands in for fread on a descriptor from platopenregular: reads up to size
// bytes, retrying interrupted calls. Returns the count read (0 at the end of
// the file) or -1 on a read error.
long long platread(int fd, void* buf, std::size_t size);

// Stands in for fseek/ftell to the end: the size of the open file in bytes,
// or -1 when it cannot be determined.
long long platfilesize(int fd);

// Stands in for clock_gettime(CLOCK_MONOTONIC) (QueryPerformanceCounter on
// Windows): microseconds from a fixed point in the past, for timing a read.
long long platmicros();

// Stands in for fclose. Returns 0 on success, -1 on failure; the descriptor
// is released either way.
int platclose(int fd);

// Stands in for madvise(MADV_HUGEPAGE) over the pages a block of memory lies
// on, whole, so that a large block the run is about to fill is given huge
// pages where the system offers them: one fault for 2 MiB rather than one
// for each 4 KiB page, which matters where a fault is dear (a virtual
// machine). The block's contents are unchanged; nothing on Windows.
void platadvisehuge(void* block, std::size_t size);

// Stands in for fopen(name, "a") on the log. Unlike it, the file is opened
// in binary append mode (O_APPEND; FILE_APPEND_DATA on Windows), so that
// every write lands at the end of the file whole, even while another
// process appends too; line ends are written by the caller. Returns a
// descriptor >= 0, or -1 on failure.
int platopenlog(const char* name);

// Stands in for fopen(name, "rb"), a seek to the last byte and fgetc: the
// last byte of the regular file name, or -1 when it is empty, missing, not a
// regular file or cannot be read. Never blocks.
int platlastbyte(const char* name);

// Stands in for fprintf on the log: writes all size bytes with one call
// (write, WriteFile) where the system allows, unbuffered, so a failure shows
// at this write. Returns false on failure; written, when given, receives the
// count of bytes that did reach the file (all of them on success).
bool platwritelog(int fd, const char* data, std::size_t size, std::size_t* written = nullptr);

// Stands in for platwritelog followed by lseek(fd, 0, SEEK_CUR): the append,
// and in end where it ended, or -1 when that cannot be told exactly (on
// Windows, where the size after an append may hold another run's bytes, it
// is told only when no other run holds the log: platholdlog).
bool platwritelogend(int fd, const char* data, std::size_t size, std::size_t* written,
                     long long* end);

// Stands in for flock(fd, LOCK_SH) on the log (a named mutex on Windows):
// every run holds the log this way for as long as it lives, so that a
// take-back can tell that no other run may append meanwhile. False where
// the file system cannot lock (a share): no take-back is made then.
bool platholdlog(int fd);

// Stands in for flock(fd, LOCK_EX | LOCK_NB), fstat and ftruncate on the log:
// cuts it back to size bytes, to take back a line whose act failed, only
// when no other run holds the log (so none can append during the cut) and
// it still ends at end (nobody appended since). False otherwise, or when it
// cannot be cut (on Windows through a second handle with write access,
// ReOpenFile, as the log's own appends only). The log's hold is given up:
// the run ends after it.
bool plattakeback(int fd, long long end, long long size);

// Stands in for printf/puts on the console: writes to standard output at
// once, unbuffered. Failures are ignored, as console writes are not tested.
void platconsole(const char* data, std::size_t size);

// Stands in for isatty(1) (GetConsoleMode on Windows): whether standard
// output is a terminal or console a user watches, rather than a file, a
// pipe or a device.
bool platconsoleisterminal();

// Stands in for _getch followed by fflush(stdin). On a terminal it reads one
// key press without echo and without waiting for Enter, then discards any
// pending input; a process in the background of that terminal neither
// touches nor reads it, and returns at once. Otherwise it reads at most one
// byte from standard input and returns at once at the end of input.
void platwaitkey();

// Stands in for rename(from, to) as the Windows run-time has it: never
// replaces an existing target. A target that is the very entry being
// renamed, named another way, counts as done and nothing changes; one that
// is another name of the same file (a hard link) is a target that exists,
// as any other: nothing changes and the rename fails. A name longer than
// the file system holds (platnamemax), the target's or a temporary one's,
// fails before anything is touched. A name that
// differs only in letter case gives the file that case where the file
// system ignores case; where it tells case apart and the other case is
// another file, it fails at once. A file moved to another file system is
// copied to a temporary name beside the target, flushed, checked, given the
// target's name without replacing anything, and only then is the source
// removed (copyfile.cpp); a symbolic link is made anew there instead. On any
// failure the source is left as it was and no partial target remains.
// Returns 0 on success, non-zero on failure.
int platrename(const char* from, const char* to);

// Whether path is absolute, so that it is used as it stands and never joined
// to another directory: on POSIX a leading "/"; on Windows a drive letter and
// colon (C:/dats, C:\dats) or a leading separator of either kind.
bool platabsolute(const char* path);

// ---- Threads, for reading ahead ----
// A thread, a lock and a wait condition; each is made on the heap and
// released by its own call.
struct PlatThread;
struct PlatLock;
struct PlatWait;

// Stands in for std::thread (pthread_create, CreateThread): runs run(arg) on
// a new thread. Unlike std::thread, on POSIX the thread blocks every signal,
// so handlers run on the main thread only. Returns null when no thread can
// be made; nothing is left.
PlatThread* platthreadstart(void (*run)(void*), void* arg);
// Stands in for std::thread::join: waits for the thread to end, releases it.
void platthreadjoin(PlatThread* thread);

// Stand in for std::mutex (pthread_mutex_t, SRWLOCK). platlocknew returns
// null when out of memory.
PlatLock* platlocknew();
void platlock(PlatLock* lock);
void platunlock(PlatLock* lock);
void platlockfree(PlatLock* lock);

// Stand in for std::condition_variable (pthread_cond_t, CONDITION_VARIABLE).
// platwaiton releases lock while it waits and holds it again on return; it
// may return without a wake, so callers wait in a loop on their condition.
PlatWait* platwaitnew();
void platwaiton(PlatWait* wait, PlatLock* lock);
void platwakeall(PlatWait* wait);
// Wakes one of the threads waiting, if any.
void platwakeone(PlatWait* wait);
void platwaitfree(PlatWait* wait);

// Stands in for std::thread::hardware_concurrency, but counts only the
// processors this process may run on (sched_getaffinity,
// GetProcessAffinityMask), so a run pinned to one core counts 1. At least 1.
int platcpucount();

// Process-wide set-up, first thing in a run: a broken pipe shows as a failed
// write rather than ending the process, and the fatal signals (Ctrl-C, a
// closed terminal or console, a termination request) first remove a
// temporary copy in progress and give the terminal back its settings, then
// end the process as they would have. One handler does that work, whole: a
// second fatal signal that comes meanwhile waits, and the process ends by
// the first.
void platinit();

// Composes the line a fatal signal leaves in the log, as the log stores it:
// cause names what ended the run ("signal 2 (SIGINT)"; on Windows "Ctrl-C",
// "Ctrl-Break", ...), copyRemoved tells whether the handler has just removed
// a temporary copy under way. Called from the handler (on Windows from a
// thread of the system's while the main thread waits or runs on), so it may
// use only async-signal-safe means; returns the text, its size in size.
using PlatInterruptLine = const char* (*)(const char* cause, bool copyRemoved, std::size_t* size);

// Once given the log's descriptor, the fatal-signal handler of platinit
// appends compose's line to that log, with one write, after its clean-up
// and before the process ends; -1 (and null) forgets the log, before it is
// closed. A fatal signal that comes while platwritelog writes is taken up
// once that write has returned (on Windows the handler waits for it), so
// the line follows whole lines only.
void platmarkinterrupts(int fd, PlatInterruptLine compose);

// Whether two paths name the same file or directory (device and inode; on
// Windows the volume serial number and file index). A symbolic link is
// taken as itself, except where a path ends in the separator. False when
// either cannot be examined.
bool platsamefile(const char* a, const char* b);

// ---- The primitives of the move across file systems (copyfile.cpp) ----

// What platrenamenew reports.
enum PlatRenameResult {
  kRenamed,
  kRenameOtherVolume,
  kRenameTargetExists,
  kRenameFailed,
  kRenameUnsupported,
  // Linked to the new name, the old one not removed: the file has both
  // (the old one may be gone, another run's doing). The new name stays.
  kRenameHalfDone
};

// Stands in for rename(from, to) within one file system, never replacing an
// existing target: renameat2 with RENAME_NOREPLACE (MoveFileEx without
// flags on Windows). Where the file system refuses the flag (NFS, FUSE, 9p),
// the target's name is reserved first (an empty "<to>.<8 hex>.resv" file,
// copyfile.cpp), then a hard link and unlink move the file, or, where the
// file system has no links either (FAT, exFAT through FUSE), the file is
// renamed onto the name once it is found free; the fatal signals are held
// meanwhile.
PlatRenameResult platrenamenew(const char* from, const char* to);

// The system's halves of platrenamenew. platrenamenoreplace: the rename
// that refuses to replace, or kRenameUnsupported where the file system
// refuses it. platrenamebylink: link(from, to) then unlink(from), or
// kRenameUnsupported where the file system has no hard links or from is
// not a regular file.
PlatRenameResult platrenamenoreplace(const char* from, const char* to);
PlatRenameResult platrenamebylink(const char* from, const char* to);

// Stands in for a plain rename(from, to), which may replace a target: only
// for a name the caller has reserved and found free. The file keeps its own
// times (fusefat gives a renamed file the time of the rename). Returns
// kRenamed, kRenameOtherVolume or kRenameFailed.
PlatRenameResult platrenameplain(const char* from, const char* to);

// Stands in for open(path, O_CREAT | O_EXCL) and close: makes an empty file,
// failing on an existing name. 0 when made, -2 when the name is taken, -3
// when the file system refuses the name (too long), -1 on another failure.
// An empty file holds no cluster on FAT: making and removing one touch its
// directory's entry alone, never the allocation table.
int platcreatenew(const char* path);

// Stands in for lstat: 1 when path is a regular file, with its size in
// size; 0 when it is something else; -1 when it cannot be examined.
int platregularsize(const char* path, long long* size);

// Whether the file system that holds path gives a file one identity
// (platsamefile) by whatever name it is found: false on FUSE file systems
// (fstatfs says FUSE_SUPER_MAGIC), whose numbers may follow the name (a
// name in another letter case on a FAT card); true on Windows.
bool platidentitysure(const char* path);

// How many names the file at path has (st_nlink; 1 on Windows), or 0 when it
// cannot be examined.
int platlinkcount(const char* path);

// Stands in for open(path, O_WRONLY | O_CREAT | O_EXCL): creates a new file
// that only this user can read until it is whole, and marks it as the
// temporary copy that a fatal signal removes. Returns a descriptor, -2 when
// the name is taken, -3 when the file system refuses the name itself (too
// long: ENAMETOOLONG, or EPERM from fusefat), or -1 on another failure.
int platcreatetemp(const char* path);

// Forgets the temporary copy: it has its final name, or has been removed.
void platforgettemp();

// Stands in for write: writes all size bytes, retrying short writes.
bool platwrite(int fd, const void* data, std::size_t size);

// Gives the copy the source's permissions and times. Failures are ignored
// (the bytes are what counts), as cp and mv merely warn.
void platcopyattributes(int from, int to);

// Stands in for fsync (_commit on Windows): the file's data reach the disk.
bool platflush(int fd);

// Stands in for fsync of the directory that holds path, so that a name just
// given there survives a power cut. Nothing to do on Windows.
bool platflushdir(const char* path);

// Stands in for remove/unlink of a file. Returns false on failure.
bool platremove(const char* path);

// Whether anything (a dangling link included) has the name path.
bool platexists(const char* path);

// Holds back the fatal signals while a move commits (final name, flushed
// directory, source removed), so that an interrupted move is either not
// begun or finished; platendcommit lets any that arrived take effect. The
// pairs nest: only the outermost platendcommit lets the signals through.
void platbegincommit();
void platendcommit();

// Stands in for readlink: 1 with the link's text in buf when path is a
// symbolic link, 0 when it is not one, -1 when it cannot be read or does not
// fit (on Windows every reparse point counts as a link that cannot be read).
int platreadlink(const char* path, char* buf, std::size_t size);

// Stands in for symlink(text, path): makes a symbolic link; fails when path
// exists. Returns false on failure.
bool platsymlink(const char* text, const char* path);

// A number that differs between calls and between processes, for the names
// of temporary copies.
unsigned long platuniquenumber();

// Moves a file to another file system as platrename describes; written once
// for every system, over the primitives above.
int platmoveacross(const char* from, const char* to);

// Stands in for fsync of the file at path (open, fsync, close; on Windows
// FlushFileBuffers): after a rename, so that the kernel's vfat writes the
// file's new directory entry whole (it fills in the first cluster and the
// size only when the file itself is written back). True for a symbolic
// link, which has nothing to flush; false on failure.
bool platflushname(const char* path);

// Whether a flush of one file or directory on the file system that holds
// dir may leave what it depends on unwritten: the kernel's vfat and exFAT
// drivers keep the allocation table in buffers that belong to whichever
// file touched them first, so a file flushed by itself can reach the disk
// with a chain of no clusters. False elsewhere, and on Windows.
bool platflushisnotenough(const char* dir);

// Stands in for syncfs on the file system that holds path (nothing on
// Windows): every write it holds reaches the disk. False on failure.
bool platflushfilesystem(const char* path);

// At the end of a run: every write of each card the run renamed or moved
// on where a flush of one file is not enough (vfat, exFAT) to the disk,
// the allocation table's frees that each removal left pending included, so
// that a card pulled once the run has ended holds no cluster without a
// file. Nothing elsewhere (written once, in copyfile.cpp).
void platsettle();

// Stands in for fstatfs's f_namelen (GetVolumeInformation's maximum
// component length on Windows): the longest name, in bytes, that the file
// system holding the directory dir says it can hold; 255 when it says
// nothing. A name longer than that is never asked for: fusefat answers
// such a rename by dropping the file.
std::size_t platnamemax(const char* dir);

// ---- The names a rename or move leaves when it is cut short ----
// Made by copyfile.cpp, each beside the name it stands for and marked with
// hex digits drawn from that name, so that no name a user gives by chance
// is taken for one:
//   <name>.<16 hex>.part  a copy under way (a number, then the mark)
//   <name>.<16 hex>.case  a file between the two renames of a new case
//   <name>.<8 hex>.resv   an empty file: the reservation of <name>
enum PlatLeftover { kLeftoverNone, kLeftoverPart, kLeftoverCase, kLeftoverResv };

// Which of those name is, its mark checked; stem receives the length of
// the name it stands for (its first bytes).
PlatLeftover platleftoverof(const char* name, std::size_t* stem);

// ---- Runs that overlap ----
// Every run holds its working and move-to directories for as long as it
// lives (flock on a descriptor of each; named mutexes on Windows, which the
// system releases with the process), so that a run can tell whether the
// leftovers it finds may belong to a run still going: only a run that
// holds every one of its directories alone recovers anything.
enum PlatHold {
  kHoldAlone,    // no other run holds any of them: leftovers are a dead run's
  kHoldShared,   // another run holds one of them
  kHoldUnknown,  // a file system cannot lock (a share): nobody can tell
};

// Takes the hold of each of count directories (one that two paths name is
// held once). Alone, the holds are exclusive until platsharedirs; otherwise
// they are shared at once, waiting while another run holds one alone (that
// run is recovering, which is short). Never waits while holding one alone,
// so two runs never wait for each other.
PlatHold platholddirs(const char* const* dirs, int count);

// Stands in for open and flock(LOCK_EX | LOCK_NB) on the ROM at path, held
// while the run renames or moves it, so that a run beside this one that
// found the same file never renames or moves it meanwhile (the lock goes
// with the file under any of its names). Returns a descriptor to give
// platunlockrom, -2 when another run holds the file, -1 when it cannot be
// locked (a share without locks; Windows): the disposal goes on then.
int platlockrom(const char* path);
void platunlockrom(int fd);

// Makes every hold platholddirs took alone a shared one, so that other runs
// may go on beside this one; call once the recovery is done.
void platsharedirs();
