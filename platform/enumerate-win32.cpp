// The directory enumeration on Windows: FindFirstFileExW/FindNextFileW,
// each name converted to the process's ANSI code page (UTF-8 under the
// manifest), as the narrow calls of platform-win32.cpp take it. The C
// run-time's readdir holds a name in 260 bytes of the code page and loses a
// longer one (FAT, exFAT and NTFS hold 255 characters, up to 765 bytes of
// UTF-8): here every name comes whole, and one whose path does not fit the
// path buffer is refused where the run builds that path.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "platform/platform.h"

namespace {

// A name of MAX_PATH UTF-16 units takes at most 3 bytes a unit in any ANSI
// code page (UTF-8 included: a surrogate pair is 2 units for 4 bytes).
constexpr int kNameBytes = 3 * MAX_PATH;

}  // namespace

struct PlatDir {
  wchar_t pattern[MAX_PATH + 2];  // "<path>\*"
  HANDLE find;                    // INVALID_HANDLE_VALUE when no search is open
  WIN32_FIND_DATAW entry;
  bool pending;  // entry holds the first entry, not yet handed out
  bool ended;
  bool failed;  // the enumeration ended by a failure
  char name[kNameBytes + 1];
};

namespace {

// Stands in for rewinddir's first read: FindFirstFileExW. A directory with
// no entry at all (a drive's root: no "." or "..") is an empty listing.
bool findfirst(PlatDir* dir) {
  dir->find = ::FindFirstFileExW(dir->pattern, FindExInfoBasic, &dir->entry, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  dir->pending = dir->find != INVALID_HANDLE_VALUE;
  dir->ended = !dir->pending;
  dir->failed = false;
  return dir->pending || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Whether the pattern's directory (the pattern without its "*") is one: an
// empty listing is a directory's only when it exists.
bool isdirectory(wchar_t* pattern) {
  std::size_t length = std::wcslen(pattern);
  pattern[length - 1] = L'\0';
  DWORD attributes = ::GetFileAttributesW(pattern);
  pattern[length - 1] = L'*';
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void findclose(PlatDir* dir) {
  if (dir->find != INVALID_HANDLE_VALUE) (void)::FindClose(dir->find);
  dir->find = INVALID_HANDLE_VALUE;
}

}  // namespace

PlatDir* platopendir(const char* path) {
  PlatDir* dir = static_cast<PlatDir*>(std::malloc(sizeof(PlatDir)));
  if (dir == nullptr) return nullptr;
  int n = ::MultiByteToWideChar(CP_ACP, 0, path, -1, dir->pattern, MAX_PATH);
  // n counts the terminator; the pattern takes a separator and "*" more.
  bool fits = n > 0 && n <= MAX_PATH;
  if (fits) {
    std::size_t length = static_cast<std::size_t>(n - 1);
    if (length > 0 && dir->pattern[length - 1] != L'\\' && dir->pattern[length - 1] != L'/')
      dir->pattern[length++] = L'\\';
    dir->pattern[length++] = L'*';
    dir->pattern[length] = L'\0';
  }
  dir->find = INVALID_HANDLE_VALUE;
  if (!fits || !findfirst(dir) || (dir->ended && !isdirectory(dir->pattern))) {
    std::free(dir);
    return nullptr;
  }
  return dir;
}

const char* platreaddir(PlatDir* dir) {
  if (dir->ended) return nullptr;
  if (dir->pending) {
    dir->pending = false;
  } else if (!::FindNextFileW(dir->find, &dir->entry)) {
    dir->ended = true;
    dir->failed = ::GetLastError() != ERROR_NO_MORE_FILES;
    return nullptr;
  }
  // A name the code page cannot hold ends the enumeration as a failure:
  // never a listing that looks complete without it.
  int n = ::WideCharToMultiByte(CP_ACP, 0, dir->entry.cFileName, -1, dir->name, kNameBytes + 1,
                                nullptr, nullptr);
  if (n <= 0) {
    dir->ended = dir->failed = true;
    return nullptr;
  }
  return dir->name;
}

bool platreaddirfailed(const PlatDir* dir) { return dir->failed; }

void platrewinddir(PlatDir* dir) {
  findclose(dir);
  // A directory that can no longer be listed fails at the next read.
  if (!findfirst(dir)) dir->failed = true;
}

int platclosedir(PlatDir* dir) {
  bool closed = dir->find == INVALID_HANDLE_VALUE || ::FindClose(dir->find) != 0;
  std::free(dir);
  return closed ? 0 : -1;
}
