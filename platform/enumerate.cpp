// The directory enumeration, written once for every system: POSIX has
// opendir/readdir, and the MinGW-w64 run-time offers the same calls over
// FindFirstFile/FindNextFile, with names in the process's code page.
#include <dirent.h>
#include <errno.h>
#include <sys/types.h>

#include <cstdlib>

#include "platform/platform.h"

// A 32-bit glibc build reads directories with readdir64 only when off_t is
// 64 bits wide (CMakeLists.txt defines _FILE_OFFSET_BITS): the old readdir
// fails with EOVERFLOW on ext4's 64-bit directory offsets and inode numbers.
// MinGW-w64 takes the same definition; its readdir has no offsets to hold.
static_assert(sizeof(off_t) == 8, "64-bit directory offsets are required");

struct PlatDir {
  DIR* dir;
  bool failed;  // the last null from readdir was a failure
  bool begun;   // an entry has been read since the open or the rewind
};

PlatDir* platopendir(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return nullptr;
  PlatDir* dir = static_cast<PlatDir*>(std::malloc(sizeof(PlatDir)));
  if (dir == nullptr) {
    ::closedir(d);
    return nullptr;
  }
  dir->dir = d;
  dir->failed = false;
  dir->begun = false;
  return dir;
}

const char* platreaddir(PlatDir* dir) {
  // readdir tells the end from a failure only by errno. MinGW-w64's leaves
  // ENOENT where a drive's root directory holds no entry at all (no "." or
  // ".."): an end, but only there, at the first read. Anywhere else ENOENT
  // (a directory removed while listed, passed on by FUSE or a share) is a
  // failure, never a listing that looks complete.
  errno = 0;
  struct dirent* entry = ::readdir(dir->dir);
  if (entry != nullptr) {
    dir->begun = true;
    return entry->d_name;
  }
  const bool emptyRoot = kEmptyListingSaysNoEntry && errno == ENOENT && !dir->begun;
  dir->failed = errno != 0 && !emptyRoot;
  return nullptr;
}

bool platreaddirfailed(const PlatDir* dir) { return dir->failed; }

void platrewinddir(PlatDir* dir) {
  ::rewinddir(dir->dir);
  dir->failed = false;
  dir->begun = false;
}

int platclosedir(PlatDir* dir) {
  int result = ::closedir(dir->dir);
  std::free(dir);
  return result == 0 ? 0 : -1;
}
