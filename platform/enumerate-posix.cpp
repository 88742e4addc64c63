// The directory enumeration on POSIX: opendir/readdir. (Windows has its own,
// enumerate-win32.cpp: the MinGW-w64 run-time's readdir holds a name in 260
// bytes of the code page, and cuts a longer one.)
#include <dirent.h>
#include <errno.h>
#include <sys/types.h>

#include <cstdlib>

#include "platform/platform.h"

// A 32-bit glibc build reads directories with readdir64 only when off_t is
// 64 bits wide (CMakeLists.txt defines _FILE_OFFSET_BITS): the old readdir
// fails with EOVERFLOW on ext4's 64-bit directory offsets and inode numbers.
static_assert(sizeof(off_t) == 8, "64-bit directory offsets are required");

struct PlatDir {
  DIR* dir;
  bool failed;  // the last null from readdir was a failure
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
  return dir;
}

const char* platreaddir(PlatDir* dir) {
  // readdir tells the end from a failure only by errno. ENOENT (a directory
  // removed while listed, passed on by FUSE or a share) is a failure, never
  // a listing that looks complete.
  errno = 0;
  struct dirent* entry = ::readdir(dir->dir);
  if (entry != nullptr) return entry->d_name;
  dir->failed = errno != 0;
  return nullptr;
}

bool platreaddirfailed(const PlatDir* dir) { return dir->failed; }

void platrewinddir(PlatDir* dir) {
  ::rewinddir(dir->dir);
  dir->failed = false;
}

int platclosedir(PlatDir* dir) {
  int result = ::closedir(dir->dir);
  std::free(dir);
  return result == 0 ? 0 : -1;
}
