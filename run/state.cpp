// The run's state: the slots error() releases, the messages more than one
// part of the program gives, and the path helpers that refuse what does not
// fit. error() itself is in run.cpp.
#include "run/state.h"

#include <cstring>

int logFile = -1;
int openFile = -1;
PlatDir* openDir = nullptr;

const char* const kTooLongValue = "A command-line value is too long for this system.";
const char* const kTooLongPath = "A path is too long for this system.";
const char* const kReadDirFailed = "Could not read the working directory.";

void pathcopy(char* dst, std::size_t size, const char* src) {
  std::size_t n = std::strlen(src);
  if (n >= size) error(kTooLongPath);
  std::memcpy(dst, src, n + 1);
}

void pathappend(char* dst, std::size_t size, const char* src) {
  std::size_t have = std::strlen(dst);
  std::size_t n = std::strlen(src);
  if (have + n >= size) error(kTooLongPath);
  std::memcpy(dst + have, src, n + 1);
}

int isromname(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  const char* want = "nes";
  for (int i = 0; i < 3; ++i) {
    char c = dot[1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return 0;
  }
  return 1;
}
