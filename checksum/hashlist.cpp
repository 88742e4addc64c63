// The hash list: locating and loading the hash file, and looking checksums
// up in an index of its text.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "checksum/hashindex.h"
#include "platform/platform.h"

namespace {

const char kOutOfMemory[] = "Could not allocate enough memory to load the hash file.";
const char kReadFailed[] = "Could not read the hash file.";
const char kEmpty[] = "Empty hash file.";

// At most this many workers build the index, the run's thread among them.
constexpr int kMaxHashWorkers = 64;
// A worker for every this many bytes of the hash file (up to one a core): a
// file under twice this is read and indexed on the run's thread alone. More
// workers than that make each step cost more than they save: the reading
// is in turns, and each worker's counts and read buffer are memory the
// system must give it first.
constexpr long long kBytesPerWorker = 2 << 20;
// The hash file is read in pieces, each scanned at once by the worker that
// read it, while it is still in that core's own cache: of 256 KiB, or for a
// large file of up to 1 MiB less a page, some 16 a worker, since the pieces
// are read one after another, each in a turn of its own. Worker 0 reads
// into the run's read buffer.
constexpr std::size_t kLeastPiece = std::size_t{256} << 10;
constexpr std::size_t kMostPiece = kBlockSize - 4096;
static_assert(kHashPrime + kMostPiece <= kBlockSize && kHashRoom <= kLeastPiece);

std::size_t piecefor(long long size, int workers) {
  long long piece = size / (16LL * workers) / 4096 * 4096;
  return piece < static_cast<long long>(kLeastPiece)  ? kLeastPiece
         : piece > static_cast<long long>(kMostPiece) ? kMostPiece
                                                      : static_cast<std::size_t>(piece);
}

char hashDir[kPathSize];
char hashPath[kPathSize];
HashIndex hashIndex;

// Whether the text after an entry name's last dot contains "xml".
bool ishashname(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && std::strstr(dot + 1, "xml") != nullptr;
}

void defaultsearch(RunSettings& settings, const char* startDir) {
  pathcopy(settings.hashName, kPathSize, "*.xml");
  pathcopy(hashDir, kPathSize, startDir);
  const char separator[2] = {kSeparator, '\0'};
  pathappend(hashDir, kPathSize, separator);
  openDir = platopendir(hashDir);
  if (openDir == nullptr) return;
  for (const char* name; (name = platreaddir(openDir)) != nullptr;) {
    if (ishashname(name)) {
      pathcopy(settings.hashName, kPathSize, name);
      break;
    }
  }
  // A listing that fails before a hash file turns up is no "none there".
  if (platreaddirfailed(openDir)) error("Could not read the hash directory.");
  if (closeslot(openDir) != 0) error("Could not close the hash directory.");
}

// Streams the open hash file through the run's read buffer into windows:
// the text itself is never held, but its windows are, 4 bytes each until the
// index is built (see hashindex.h for what that costs at peak). As many
// bytes are read as the file had when opened. On one thread.
const char* readwindows(int file, std::size_t size, HashWindows& windows) {
  std::size_t left = size;
  std::size_t have = 0;
  while (left > 0) {
    std::size_t want = left < kBlockSize ? left : kBlockSize;
    long long got = platread(file, blockBuffer, want);
    if (got < 0) return kReadFailed;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    left -= static_cast<std::size_t>(got);
    hashwindowsadd(windows, blockBuffer, static_cast<std::size_t>(got));
    if (windows.failed) return kOutOfMemory;
  }
  return have == 0 ? kEmpty : nullptr;
}

// ---- The workers of a parallel load ----
// The calling thread is worker 0; the others wait between the steps of the
// load for the next task, which every worker runs at once (hashindex.h,
// HashRunner).
struct Pool;

// What a thread is told: the pool and its number there.
struct Seat {
  Pool* pool;
  int number;
};

struct Pool {
  PlatLock* lock = nullptr;
  PlatWait* work = nullptr;  // a new task, or the end
  PlatWait* done = nullptr;  // the last worker finished the task
  PlatWait* turn = nullptr;  // the turn to read is free (Turn)
  PlatThread* threads[kMaxHashWorkers] = {};
  Seat seats[kMaxHashWorkers] = {};
  int started = 0;  // threads besides the calling one
  // A round is one task for every worker. The count of rounds and of the
  // threads still busy with this one are read without the lock while a
  // thread waits a little, for a new round or the end of one, before it
  // sleeps: a sleeping thread takes tens of microseconds to wake, which
  // every step of the build would pay.
  std::atomic<unsigned> round{0};
  std::atomic<int> busy{0};
  bool stopping = false;  // under the lock
  void (*task)(void*, int) = nullptr;
  void* arg = nullptr;
};

// How many times a thread looks before it sleeps: some tens of
// microseconds.
constexpr int kSpins = 1 << 14;

void poolworker(void* self) {
  Seat& seat = *static_cast<Seat*>(self);
  Pool& pool = *seat.pool;
  unsigned seen = 0;
  for (;;) {
    for (int spin = 0; spin < kSpins && pool.round.load(std::memory_order_acquire) == seen;
         ++spin) {
    }
    platlock(pool.lock);
    while (pool.round.load(std::memory_order_acquire) == seen && !pool.stopping)
      platwaiton(pool.work, pool.lock);
    bool stop = pool.stopping;
    platunlock(pool.lock);
    if (stop) break;
    seen = pool.round.load(std::memory_order_acquire);
    pool.task(pool.arg, seat.number);
    if (pool.busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      platlock(pool.lock);
      platwakeall(pool.done);
      platunlock(pool.lock);
    }
  }
}

// Runs the round's task on the calling thread, then waits for the others.
void poolfinish(Pool& pool) {
  pool.task(pool.arg, 0);
  if (pool.started > 0) {
    for (int spin = 0; spin < kSpins && pool.busy.load(std::memory_order_acquire) > 0; ++spin) {
    }
    platlock(pool.lock);
    while (pool.busy.load(std::memory_order_acquire) > 0) platwaiton(pool.done, pool.lock);
    platunlock(pool.lock);
  }
}

void poolrun(void* self, void (*task)(void*, int), void* arg) {
  Pool& pool = *static_cast<Pool*>(self);
  pool.task = task;
  pool.arg = arg;
  if (pool.started > 0) {
    pool.busy.store(pool.started, std::memory_order_relaxed);
    platlock(pool.lock);
    pool.round.fetch_add(1, std::memory_order_release);
    platwakeall(pool.work);
    platunlock(pool.lock);
  }
  poolfinish(pool);
}

void poolstop(Pool& pool) {
  if (pool.started > 0) {
    platlock(pool.lock);
    pool.stopping = true;
    platwakeall(pool.work);
    platunlock(pool.lock);
    for (int i = 0; i < pool.started; ++i) platthreadjoin(pool.threads[i]);
  }
  if (pool.turn != nullptr) platwaitfree(pool.turn);
  if (pool.done != nullptr) platwaitfree(pool.done);
  if (pool.work != nullptr) platwaitfree(pool.work);
  if (pool.lock != nullptr) platlockfree(pool.lock);
}

// Up to workers - 1 threads besides the calling one; fewer when no more can
// be made (none without a lock and its wait conditions). The first round's
// task is set before they start, so that each runs it at once, while the
// next is being made; poolfinish runs it on the calling thread. The
// workers there are, the calling one included.
int poolstart(Pool& pool, int workers, void (*task)(void*, int), void* arg) {
  pool.task = task;
  pool.arg = arg;
  pool.lock = platlocknew();
  pool.work = platwaitnew();
  pool.done = platwaitnew();
  pool.turn = platwaitnew();
  if (pool.lock == nullptr || pool.work == nullptr || pool.done == nullptr || pool.turn == nullptr)
    return 1;
  pool.busy.store(workers - 1, std::memory_order_relaxed);
  pool.round.store(1, std::memory_order_release);
  for (int i = 1; i < workers; ++i) {
    pool.seats[i] = Seat{&pool, i};
    pool.threads[pool.started] = platthreadstart(poolworker, &pool.seats[i]);
    if (pool.threads[pool.started] == nullptr) break;
    ++pool.started;
  }
  // The threads that could not be made never finish the round.
  int missing = workers - 1 - pool.started;
  if (missing > 0 && pool.busy.fetch_sub(missing, std::memory_order_acq_rel) == missing) {
    platlock(pool.lock);
    platwakeall(pool.done);
    platunlock(pool.lock);
  }
  return 1 + pool.started;
}

// The turn to read the hash file's next piece: taken at once when it is
// free, else by looking for a while (a piece is read in some tens of
// microseconds) and only then by sleeping on the pool's lock, since a
// sleeping thread takes about as long again to wake.
struct Turn {
  std::atomic<bool> held{false};
  std::atomic<int> sleepers{0};
  Pool* pool = nullptr;
};

void turntake(Turn& t) {
  for (int spin = 0; spin < kSpins; ++spin)
    if (!t.held.load(std::memory_order_relaxed) && !t.held.exchange(true)) return;
  platlock(t.pool->lock);
  t.sleepers.fetch_add(1);
  while (t.held.exchange(true)) platwaiton(t.pool->turn, t.pool->lock);
  t.sleepers.fetch_sub(1);
  platunlock(t.pool->lock);
}

void turngive(Turn& t) {
  t.held.store(false);
  if (t.sleepers.load() > 0) {
    platlock(t.pool->lock);
    platwakeone(t.pool->turn);
    platunlock(t.pool->lock);
  }
}

// The text read in pieces, one worker's turn after another, each piece
// scanned by the worker that read it, into its own share.
struct Load {
  int file = -1;
  std::size_t piece = 0;
  Turn turn;
  HashShare* shares = nullptr;
  unsigned char** buffers = nullptr;  // each worker's but the first
  // Taken with the turn:
  std::size_t left = 0;  // bytes still to read of the size the file had
  std::size_t have = 0;
  HashStream stream;
  bool stop = false;  // the end of the file, a failed read, no memory left
  bool readFailed = false;
};

void scantask(void* arg, int i) {
  Load& load = *static_cast<Load*>(arg);
  HashShare& share = load.shares[i];
  // Worker 0 is the run's thread, whose read buffer is free while the hash
  // file loads. The others make their own and write it whole before their
  // first read: its page faults are theirs, all at once, rather than each
  // worker's in turn under the lock. Each buffer then holds its worker's
  // counts in the build.
  std::size_t size = kHashPrime + load.piece > kHashRoom ? kHashPrime + load.piece : kHashRoom;
  unsigned char* buffer = blockBuffer;
  if (i != 0) buffer = load.buffers[i] = static_cast<unsigned char*>(std::malloc(size));
  if (buffer == nullptr) {
    share.failed = true;
    return;
  }
  std::memset(buffer, 0, size);
  share.room = buffer;
  for (;;) {
    turntake(load.turn);
    if (load.stop || load.left == 0) {
      turngive(load.turn);
      break;
    }
    std::size_t want = load.left < load.piece ? load.left : load.piece;
    long long got = platread(load.file, buffer + kHashPrime, want);
    if (got <= 0) {
      load.readFailed = got < 0;
      load.stop = true;
      turngive(load.turn);
      break;
    }
    std::size_t n = static_cast<std::size_t>(got);
    load.left -= n;
    load.have += n;
    std::size_t prime = 0;
    std::size_t piece = hashstreamtake(load.stream, buffer, n, &prime);
    // A piece after the end of the text is read, as every byte of the file
    // is, but not scanned.
    bool past = piece > load.stream.end;
    turngive(load.turn);
    if (past) continue;
    bool zero = hashsharescan(share, piece, buffer + kHashPrime - prime, prime, n);
    if (zero || share.failed) {
      turntake(load.turn);
      if (zero && piece < load.stream.end) load.stream.end = piece;
      if (share.failed) load.stop = true;
      turngive(load.turn);
      if (share.failed) break;
    }
  }
}

// The file read and indexed on the workers of a pool.
const char* readparallel(int file, std::size_t size, int workers, std::size_t piece,
                         HashIndex& index) {
  HashShare shares[kMaxHashWorkers];
  unsigned char* buffers[kMaxHashWorkers] = {};
  for (int i = 0; i < workers; ++i) shares[i].advise = platadvisehuge;
  Pool pool;
  Load load;
  load.file = file;
  load.piece = piece;
  load.turn.pool = &pool;
  load.shares = shares;
  load.buffers = buffers;
  load.left = size;
  // The workers start on the reading at once; with no thread to be had, the
  // calling one does it all.
  int count = poolstart(pool, workers, scantask, &load);
  poolfinish(pool);
  const char* failure = nullptr;
  if (load.readFailed)
    failure = kReadFailed;
  else if (load.have == 0)
    failure = kEmpty;
  else if (!hashindexbuild(index, shares, count, HashRunner{poolrun, &pool}))
    failure = kOutOfMemory;
  for (int i = 0; i < count; ++i) hashsharefree(shares[i]);
  poolstop(pool);
  for (int i = 1; i < count; ++i) std::free(buffers[i]);
  return failure;
}

}  // namespace

int hashWorkersWanted = 0;

void findhashlist(RunSettings& settings, const char* startDir) {
  if (!settings.haveHashName) {
    defaultsearch(settings, startDir);
    pathcopy(hashPath, kPathSize, hashDir);
    pathappend(hashPath, kPathSize, settings.hashName);
  } else {
    char* last = std::strrchr(settings.hashName, kSeparator);
    if (last != nullptr) {
      std::size_t dirLength = static_cast<std::size_t>(last - settings.hashName) + 1;
      std::memcpy(hashDir, settings.hashName, dirLength);
      hashDir[dirLength] = '\0';
      std::memmove(settings.hashName, last + 1, std::strlen(last + 1) + 1);
      if (platchdir(hashDir) == -1) error("Could not find the hash file directory.");
      // The name is taken inside the directory just made current.
      pathcopy(hashPath, kPathSize, settings.hashName);
    } else if (platabsolute(settings.hashName)) {
      // No separator to split at, yet absolute (C:/dats/nes.dat on Windows):
      // used as it stands.
      pathcopy(hashPath, kPathSize, settings.hashName);
    } else {
      pathcopy(hashDir, kPathSize, startDir);
      const char separator[2] = {kSeparator, '\0'};
      pathappend(hashDir, kPathSize, separator);
      pathcopy(hashPath, kPathSize, hashDir);
      pathappend(hashPath, kPathSize, settings.hashName);
    }
  }
}

const char* hashlistread(int file, std::size_t size, int workers, std::size_t piece,
                         HashIndex& index) {
  if (workers > kMaxHashWorkers) workers = kMaxHashWorkers;
  if (workers > 1) return readparallel(file, size, workers, piece, index);
  HashWindows windows;
  windows.advise = platadvisehuge;
  const char* failure = readwindows(file, size, windows);
  if (failure == nullptr && !hashindexbuild(index, windows)) failure = kOutOfMemory;
  hashwindowsfree(windows);
  return failure;
}

int hashworkercount(long long size) {
  if (hashWorkersWanted > 0) return hashWorkersWanted;
  long long workers = platcpucount();
  if (workers > size / kBytesPerWorker) workers = size / kBytesPerWorker;
  return workers < 1 ? 1 : workers > kMaxHashWorkers ? kMaxHashWorkers : static_cast<int>(workers);
}

void loadhashlist() {
  openFile = platopenregular(hashPath);
  if (openFile < 0) {
    openFile = -1;
    error("Could not open the hash file.");
  }
  long long size = platfilesize(openFile);
  if (size < 0 || static_cast<unsigned long long>(size) >= SIZE_MAX) error(kOutOfMemory);
  int workers = hashworkercount(size);
  const char* failure = hashlistread(openFile, static_cast<std::size_t>(size), workers,
                                     piecefor(size, workers), hashIndex);
  if (failure != nullptr) error(failure);
  if (closeslot(openFile) != 0) error("Could not close the hash file.");
}

int validate(unsigned crc) { return hashindexfind(hashIndex, crc); }

void releasehashlist() { hashindexfree(hashIndex); }
