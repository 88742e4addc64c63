// Mis-matched ROM files: the new name from the rename mask, and the rename
// and/or move that disposes of the file.
#include "mismatch/mismatch.h"

#include <cstring>
#include <string>
#include <unordered_set>

const char* const kMaskRefused = "\nThere must be at least one * preceeding the file extension.";
const char* const kNameTooLong = "The new name of a mis-matched .NES file is too long.";
const char* const kMoveFailed = "Could not move mis-matched .NES file.";

namespace {

// The output of applymask, bounded by its buffer.
struct Output {
  char* text;
  std::size_t length;
};

void put(Output& out, const char* from, std::size_t count) {
  if (out.length + count >= kPathSize) error(kNameTooLong);
  std::memcpy(out.text + out.length, from, count);
  out.length += count;
}

char newName[kPathSize];
char destPath[kPathSize];

// Names in the working directory that this run gave to files it disposed of.
std::unordered_set<std::string>* disposedHere = nullptr;

}  // namespace

void applymask(const char* mask, const char* entryName, char* out) {
  const std::size_t maskLength = std::strlen(mask);
  const char* lastDot = std::strrchr(mask, '.');
  // The extension mark: the mask's last ".", else its last character.
  const std::size_t mark = lastDot != nullptr ? static_cast<std::size_t>(lastDot - mask)
                                              : (maskLength > 0 ? maskLength - 1 : 0);
  const char* firstStar = std::strchr(mask, '*');
  if (firstStar == nullptr || static_cast<std::size_t>(firstStar - mask) > mark)
    error(kMaskRefused);
  const std::size_t first = static_cast<std::size_t>(firstStar - mask);
  const std::size_t last = static_cast<std::size_t>(std::strrchr(mask, '*') - mask);

  Output o{out, 0};
  // Before the first star, as it stands.
  put(o, mask, first);
  std::size_t m = first + 1;
  // The first star: the entry name up to its first ".".
  const char* nameDot = std::strchr(entryName, '.');
  std::size_t n =
      nameDot != nullptr ? static_cast<std::size_t>(nameDot - entryName) : std::strlen(entryName);
  put(o, entryName, n);
  // The mask up to its next ".".
  std::size_t stop = m;
  while (stop < maskLength && mask[stop] != '.') ++stop;
  put(o, mask + m, stop - m);
  m = stop;
  // The extension step: the last star stands for the rest of the name.
  if (last >= mark && mark != maskLength - 1) {
    put(o, mask + m, last - mark);
    m += last - mark + 1;
    if (entryName[n] == '.') ++n;
    put(o, entryName + n, std::strlen(entryName + n));
  }
  put(o, mask + m, maskLength - m);
  out[o.length] = '\0';
}

void disposemismatch(RunSettings& settings, const char* entryName, char* romPath) {
  // Held until the file is disposed of: a run beside this one that found it
  // too (under this name or the new one) does not take it meanwhile. The
  // run ends by exit on a failure, which lets it go.
  const int held = platlockrom(romPath);
  if (held == -2) error(kMoveFailed);
  const char* finalName = entryName;
  if (settings.haveRenameMask) {
    applymask(settings.renameMask, entryName, newName);
    pathcopy(destPath, kPathSize, settings.workDir);
    if (std::strlen(destPath) + std::strlen(newName) >= kPathSize) error(kMoveFailed);
    pathappend(destPath, kPathSize, newName);
    if (platrename(romPath, destPath) != 0) error(kMoveFailed);
    // The file now lives under its new name.
    std::memcpy(romPath, destPath, std::strlen(destPath) + 1);
    finalName = newName;
  }
  bool inWorkDir = true;
  if (settings.haveMoveDir) {
    pathcopy(destPath, kPathSize, settings.moveDir);
    if (std::strlen(destPath) + std::strlen(finalName) >= kPathSize) error(kMoveFailed);
    pathappend(destPath, kPathSize, finalName);
    if (platrename(romPath, destPath) != 0) error(kMoveFailed);
    // The same directory however it is spelled (case, links, mounts).
    inWorkDir = platsamefile(settings.moveDir, settings.workDir);
  }
  platunlockrom(held);
  if (inWorkDir) {
    if (disposedHere == nullptr) disposedHere = new std::unordered_set<std::string>;
    disposedHere->insert(finalName);
  }
}

int wasdisposedhere(const char* name) {
  return disposedHere != nullptr && disposedHere->count(name) != 0;
}

void forgetdisposed() {
  delete disposedHere;
  disposedHere = nullptr;
}
