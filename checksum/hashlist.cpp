// The hash list: locating and loading the hash file, and looking checksums
// up in an index of its text.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "checksum/hashindex.h"

namespace {

const char kOutOfMemory[] = "Could not allocate enough memory to load the hash file.";

char hashDir[kPathSize];
char hashPath[kPathSize];
HashIndex hashIndex;
HashWindows hashWindows;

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

// Streams the open hash file through the run's read buffer into the index's
// windows: the text itself is never held, but its windows are, 4 bytes each
// until the index is built (see hashindex.h for what that costs at peak). As
// many bytes are read as the file had when opened.
void loadwindows(int file) {
  hashWindows.advise = platadvisehuge;
  long long size = platfilesize(file);
  if (size < 0 || static_cast<unsigned long long>(size) >= SIZE_MAX) error(kOutOfMemory);
  std::size_t left = static_cast<std::size_t>(size);
  std::size_t have = 0;
  while (left > 0) {
    std::size_t want = left < kBlockSize ? left : kBlockSize;
    long long got = platread(file, blockBuffer, want);
    if (got < 0) error("Could not read the hash file.");
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    left -= static_cast<std::size_t>(got);
    hashwindowsadd(hashWindows, blockBuffer, static_cast<std::size_t>(got));
    if (hashWindows.failed) error(kOutOfMemory);
  }
  if (have == 0) error("Empty hash file.");
}

}  // namespace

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

void loadhashlist() {
  openFile = platopenregular(hashPath);
  if (openFile < 0) {
    openFile = -1;
    error("Could not open the hash file.");
  }
  loadwindows(openFile);
  if (closeslot(openFile) != 0) error("Could not close the hash file.");

  if (!hashindexbuild(hashIndex, hashWindows)) error(kOutOfMemory);
}

int validate(unsigned crc) { return hashindexfind(hashIndex, crc); }

void releasehashlist() {
  hashindexfree(hashIndex);
  hashwindowsfree(hashWindows);
}
