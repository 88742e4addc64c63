// The directory enumeration, written once for every system: POSIX has
// opendir/readdir, and the MinGW-w64 run-time offers the same calls over
// FindFirstFile/FindNextFile, with names in the process's code page.
#include <dirent.h>

#include <cstdlib>

#include "platform/platform.h"

struct PlatDir {
  DIR* dir;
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
