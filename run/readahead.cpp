// Reading ahead: while the main thread reports one ROM file, a few reader
// threads open, read and checksum the next files of the enumeration, each
// into a buffer of its own. The main thread walks the enumeration, hands the
// names out in order and takes the results back in the same order, so the
// report, the log and every rename happen exactly as in a run that reads one
// file after the other. A failure a reader meets is only a message in its
// slot until the run reaches that file. Two kinds of entry can read
// differently before the run reaches them, so the run reads them itself at
// their turn: a symbolic link (an earlier rename or move may have taken its
// target away, or put one there), and the run's own log under any name
// (it grows with every line of the report).
#include "run/readahead.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "checksum/crc32.h"
#include "mismatch/mismatch.h"
#include "run/console.h"

int readersWanted = -1;
int readersStarted = 0;
long long filesReadAhead = 0;

namespace {

constexpr int kMinReaders = 8;
constexpr int kMaxReaders = 16;
// On a share every request waits for a round trip: the readers wait, not
// the cores, and as many more readers as this keep that many more requests
// in flight.
constexpr int kShareReaders = 32;
// The window: 128 entries a reader, so that the readers are woken in
// batches (the run fills the window when half of it is used up) and not for
// every file, and so that they read on while the run loads the hash file
// at the start: a thousand small files take the readers about as long as
// a hash file of a few megabytes takes the run.
constexpr int kEntriesPerReader = 128;
constexpr int kMaxWindow = 1024;
// The run waits for the readers in batches of this many entries: on two
// cores each wake-up costs more than reporting a file.
constexpr long long kWaitBatch = 16;
// The entries' names lie in one ring of bytes, one after the other in the
// entries' order, each taking only its own length: a window of names of
// 128 bytes on average fits whole, and so does any name whose path fits
// kPathSize, however long (FAT and exFAT hold 255 characters of up to 3
// bytes of UTF-8 each: far more than 255 bytes). The run takes the next
// entry only while the ring has room for the longest name and the bytes
// skipped at the ring's end before it.
constexpr std::size_t kNameRing = std::size_t{128} * kMaxWindow;
constexpr std::size_t kNameRoomNeeded = 2 * kPathSize;
static_assert(kNameRing >= kNameRoomNeeded, "the ring must hold the longest name");
// An open that takes this long waited for a round trip (a network share, a
// FUSE file system): one in the page cache of a local disk takes a few
// microseconds. Eight more slow opens than fast ones, counted as they come,
// make the run read as on a share; a reader held up on a busy machine now
// and then does not.
constexpr long long kSlowOpenMicros = 200;
constexpr int kSlowOpensForShare = 8;

enum SlotState { kQueued, kReading, kDone };

// One entry of the window: a ROM file's name, then its result.
// A reader takes an entry under the lock but hands its result back without
// it: the result's fields first, then the state kDone, which the run reads
// before the fields. So the run takes the lock only when it has to wait.
struct Slot {
  const char* name;  // in names; the path is the working directory's and this
  long long nameAt;  // where the name begins, in bytes placed in names so far
  unsigned int crc;
  const char* failure;
  bool atTurn;  // not read ahead: the run reads it when it reaches it
  std::atomic<SlotState> state;
};

Slot slots[kMaxWindow];
// The ring of the entries' names, and how many of its bytes have been
// placed (the names and what was skipped at the ring's end) since the run
// began: the names of the entries from head on lie between
// slotof(head).nameAt and namesEnd. Only the main thread writes here, and
// only outside those names, which the readers read.
char names[kNameRing];
long long namesEnd = 0;
// How many entries the run keeps handed out: kEntriesPerReader a reader, up
// to kMaxWindow.
int window = 0;
// Entries as counted from the start: head is the one the run reaches next,
// claim the next a reader takes, tail the next the enumeration fills.
long long head = 0;
long long claim = 0;
long long tail = 0;
bool headTaken = false;  // the run holds slots[head] until its next call
bool dirEnded = false;
bool dirFailed = false;  // the enumeration ended by a failure
bool stopping = false;
// The entry the run waits for, -1 when it does not wait: the reader that
// finishes that entry wakes it, and no other. The run sets it and looks at
// the entry's state under the lock, and waits without letting the lock go
// in between; a reader sets the state, then takes the lock to test this. So
// the reader's test comes either before the run's look (which then finds
// the entry done) or after the run has begun to wait (and the wake-up finds
// it): a finished entry is never waited for in vain. The lock is what makes
// that hold; the atomic only lets the run read it without the lock.
std::atomic<long long> waitingFor{-1};
int idleReaders = 0;
// Slow opens less fast ones, and whether the run reads as on a share: every
// reader then reads a file in pieces of kBlockSize (a file of up to 1 MiB
// in one round trip), and the run starts readers up to kShareReaders.
int slowScore = 0;
std::atomic<bool> onShare{false};
bool grown = false;  // the run has started the share's readers, or tried to

PlatDir* enumeration = nullptr;
const char* workPath = nullptr;
std::size_t workPathLength = 0;
PlatFileId logId;  // the open log's identity: no reader reads that file
PlatLock* lock = nullptr;
PlatWait* work = nullptr;  // readers wait for an entry to take
PlatWait* done = nullptr;  // the run waits for the head entry
PlatThread* readers[kShareReaders];
unsigned char* buffers[kShareReaders];
int readerCount = 0;

Slot& slotof(long long entry) { return slots[entry % kMaxWindow]; }

// The path of an entry fill() queued, whose path fits by then (so no check
// here, where a reader may call it).
void entrypath(const Slot& slot, char* path) {
  std::memcpy(path, workPath, workPathLength);
  std::memcpy(path + workPathLength, slot.name, std::strlen(slot.name) + 1);
}

void readermain(void* arg) {
  unsigned char* buf = static_cast<unsigned char*>(arg);
  platlock(lock);
  for (;;) {
    while (!stopping && claim < tail && slotof(claim).state == kDone) ++claim;
    if (stopping) break;
    if (claim == tail) {
      ++idleReaders;
      platwaiton(work, lock);
      --idleReaders;
      continue;
    }
    long long entry = claim++;
    Slot& slot = slotof(entry);
    slot.state = kReading;
    std::size_t piece = onShare ? kBlockSize : kRomPiece;
    platunlock(lock);
    unsigned int crc = 0;
    bool atTurn = false;
    long long openMicros = 0;
    char path[kPathSize];
    entrypath(slot, path);
    const char* failure = romcrcread(path, logId, buf, piece, &crc, &atTurn, &openMicros);
    slot.crc = crc;
    slot.failure = failure;
    slot.atTurn = atTurn;
    slot.state = kDone;
    // The run may be about to wait for this entry: the wake-up goes under
    // the lock, which the run holds from its look at the state to its wait.
    platlock(lock);
    if (waitingFor == entry) platwakeall(done);
    if (openMicros >= kSlowOpenMicros) {
      if (++slowScore >= kSlowOpensForShare) onShare = true;
    } else if (slowScore > 0) {
      --slowScore;
    }
    if (!atTurn) ++filesReadAhead;
  }
  platunlock(lock);
}

// The bytes of the ring that the names of the entries from head to end
// leave free: all of them when there are none (the names of the entries
// before head are done with: the run has reported them, and every reader
// that read one has handed its result back).
std::size_t nameroom(long long end) {
  if (head == end) return kNameRing;
  return kNameRing - static_cast<std::size_t>(namesEnd - slotof(head).nameAt);
}

// Takes entries from the enumeration until the window is full, the ring of
// names has no room for the longest, or the enumeration ends, once the
// readers have used up half of the window: they are woken for a batch, not
// for every file. A path that does not fit fails only when the run reaches
// it, as every other failure of a file.
void fill() {
  if (dirEnded || tail - head > window / 2) return;
  long long end = tail;
  while (!dirEnded && end - head < window && nameroom(end) >= kNameRoomNeeded) {
    const char* name = platreaddir(enumeration);
    if (name == nullptr) {
      dirEnded = true;
      dirFailed = platreaddirfailed(enumeration);
      break;
    }
    if (!isromname(name) || wasdisposedhere(name)) continue;
    // No reader touches entries from tail on.
    Slot& slot = slotof(end);
    std::size_t n = std::strlen(name);
    slot.failure = nullptr;
    slot.crc = 0;
    slot.atTurn = false;
    if (workPathLength + n >= kPathSize) {
      // Never read, and never renamed or moved here (its path would not
      // have fitted either): it keeps no name.
      slot.name = "";
      slot.nameAt = namesEnd;
      slot.failure = kTooLongPath;
      slot.state = kDone;
    } else {
      // A name that would run past the ring's end begins at its start.
      std::size_t at = static_cast<std::size_t>(namesEnd % static_cast<long long>(kNameRing));
      if (at + n + 1 > kNameRing) {
        namesEnd += static_cast<long long>(kNameRing - at);
        at = 0;
      }
      slot.nameAt = namesEnd;
      std::memcpy(names + at, name, n + 1);
      namesEnd += static_cast<long long>(n + 1);
      slot.name = names + at;
      slot.state = kQueued;
    }
    ++end;
  }
  if (end == tail) return;
  // The new entries become the readers' under the lock.
  platlock(lock);
  long long added = end - tail;
  tail = end;
  if (added >= idleReaders) {
    platwakeall(work);
  } else {
    for (long long i = 0; i < added; ++i) platwakeone(work);
  }
  platunlock(lock);
}

// Starts one more reader with a buffer of kBlockSize (only as much of it is
// touched as the largest piece read); false when none can be made.
bool startreader() {
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(kBlockSize));
  if (buf == nullptr) return false;
  PlatThread* thread = platthreadstart(readermain, buf);
  if (thread == nullptr) {
    std::free(buf);
    return false;
  }
  buffers[readerCount] = buf;
  readers[readerCount++] = thread;
  return true;
}

// On a share: readers up to kShareReaders and the window to match. Only the
// main thread starts readers and changes the window, and the window only
// grows, so every entry handed out keeps its slot.
void growforshare() {
  grown = true;
  while (readerCount < kShareReaders && startreader()) {
  }
  readersStarted = readerCount;
  int wanted = kEntriesPerReader * readerCount;
  window = wanted < kMaxWindow ? wanted : kMaxWindow;
}

void release() {
  for (int i = 0; i < readerCount; ++i) std::free(buffers[i]);
  readerCount = 0;
  if (done != nullptr) platwaitfree(done);
  if (work != nullptr) platwaitfree(work);
  if (lock != nullptr) platlockfree(lock);
  done = work = nullptr;
  lock = nullptr;
}

}  // namespace

// One core: the main thread reads, as a thread would only take turns with
// it. Otherwise eight readers, or one per core where there are more: on a
// cold cache the readers mostly wait for the disk, and eight requests in
// flight kept the benchmark machine's disk as busy as any more did, while on
// a warm cache the extra readers only take turns on the cores (see
// BENCHMARKS.md).
int readercount(int cores) {
  if (cores <= 1) return 0;
  if (cores < kMinReaders) return kMinReaders;
  return cores < kMaxReaders ? cores : kMaxReaders;
}

void readaheadstart(PlatDir* dir, const char* workDir, int romTotal) {
  enumeration = dir;
  workPath = workDir;
  workPathLength = std::strlen(workDir);
  head = claim = tail = 0;
  namesEnd = 0;
  headTaken = dirEnded = dirFailed = stopping = false;
  waitingFor = -1;
  idleReaders = 0;
  slowScore = 0;
  onShare = grown = false;
  readersStarted = 0;
  filesReadAhead = 0;
  int wanted = readersWanted >= 0 ? readersWanted : readercount(platcpucount());
  if (wanted > kMaxReaders) wanted = kMaxReaders;
  // One file gains nothing from a thread.
  if (wanted < 1 || romTotal < 2) return;
  // The log, whose identity the readers compare each file's with; should it
  // not be had, the run reads every file itself.
  if (!platfileid(logFile, &logId)) return;
  lock = platlocknew();
  work = platwaitnew();
  done = platwaitnew();
  if (lock == nullptr || work == nullptr || done == nullptr) {
    release();
    return;
  }
  window = kEntriesPerReader * wanted;
  if (window > kMaxWindow) window = kMaxWindow;
  // The kernel is chosen before any reader computes.
  crc32kernelresolve();
  for (int i = 0; i < wanted && startreader(); ++i) {
  }
  if (readerCount == 0) release();
  readersStarted = readerCount;
}

const char* readaheadnext(char* romPath, unsigned int* crc) {
  if (readerCount == 0) {
    // No readers: the run reads each file itself, when it reaches it.
    for (const char* name; (name = platreaddir(enumeration)) != nullptr;) {
      if (!isromname(name) || wasdisposedhere(name)) continue;
      pathcopy(romPath, kPathSize, workPath);
      pathappend(romPath, kPathSize, name);
      *crc = romcrc(romPath);
      return name;
    }
    if (platreaddirfailed(enumeration)) error(kReadDirFailed);
    return nullptr;
  }
  for (;;) {
    // Only the main thread moves head: the readers go by claim and tail.
    if (headTaken) {
      ++head;
      headTaken = false;
    }
    fill();
    if (head == tail) {
      // Every entry before the failure has been reported: now it is.
      if (dirFailed) error(kReadDirFailed);
      return nullptr;
    }
    Slot& slot = slotof(head);
    if (onShare && !grown) growforshare();
    if (slot.state != kDone) {
      // Lines the console holds back are shown before the run waits.
      consoleflush();
      platlock(lock);
      // The run reports far faster than the readers read, so it would wait
      // at nearly every file. It waits instead until an entry a batch past
      // head is done (or the last one handed out), then for head itself:
      // the readers take entries in order, so head is mostly done by then,
      // and one wake-up serves the whole batch.
      long long batchEnd = head + kWaitBatch;
      if (batchEnd > tail - 1) batchEnd = tail - 1;
      waitingFor = batchEnd;
      while (slotof(batchEnd).state != kDone) platwaiton(done, lock);
      waitingFor = head;
      while (slot.state != kDone) platwaiton(done, lock);
      waitingFor = -1;
      platunlock(lock);
    }
    headTaken = true;
    // A file this run renamed or moved here after it was handed out: it has
    // been handled already, and what was read of it is dropped.
    if (wasdisposedhere(slot.name)) continue;
    if (slot.failure != nullptr) error(slot.failure);
    entrypath(slot, romPath);
    if (slot.atTurn) consoleflush();
    *crc = slot.atTurn ? romcrc(romPath) : slot.crc;
    return slot.name;
  }
}

void readaheadstop() {
  if (readerCount == 0) return;
  platlock(lock);
  stopping = true;
  platwakeall(work);
  platunlock(lock);
  for (int i = 0; i < readerCount; ++i) platthreadjoin(readers[i]);
  release();
}
