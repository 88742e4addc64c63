// The rename that never replaces a file, and the move to another file system
// it falls back on: the one path of the program that could lose a ROM, so it
// is written once, for every system, over the primitives in platform.h.
//
// At no instant does the target's name hold anything but the whole file:
// the bytes go to a temporary name beside the target (never taken for a ROM:
// it ends in ".part"), are flushed to disk and checked, then take the final
// name without replacing anything; the target's directory is flushed, and
// only then does the source go. A fatal signal during the copy removes the
// temporary file (platinit); the commit holds fatal signals back, so an
// interrupted move is either undone or finished.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

char tempPath[kPathSize];
char linkText[kPathSize];
// The copy's buffer: a large block keeps the system calls few.
char copyBuffer[1 << 20];

// "<to>.<8 hex digits>.<kind>", or the short form "<8 hex digits>.<kind>"
// in the target's directory, for a name too long to take the suffix. False
// when neither fits.
bool maketempname(const char* to, char* out, bool shortForm, const char* kind = "part") {
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%08lx.%s", platuniquenumber() & 0xFFFFFFFFul, kind);
  std::size_t toLength = std::strlen(to);
  std::size_t tailLength = std::strlen(tail);
  if (!shortForm && toLength + tailLength < kPathSize) {
    std::memcpy(out, to, toLength);
    std::memcpy(out + toLength, tail, tailLength + 1);
    return true;
  }
  const char* sep = std::strrchr(to, kSeparator);
  std::size_t dirLength = sep != nullptr ? static_cast<std::size_t>(sep - to) + 1 : 0;
  if (dirLength + tailLength - 1 >= kPathSize) return false;
  std::memcpy(out, to, dirLength);
  std::memcpy(out + dirLength, tail + 1, tailLength);  // without the leading dot
  return true;
}

// Creates the temporary copy under a fresh name; a name that is taken (a
// leftover of an earlier run, say) is passed over, and a file name that the
// file system finds too long is tried in the short form.
int createtemp(const char* to) {
  bool shortForm = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!maketempname(to, tempPath, shortForm)) return -1;
    int fd = platcreatetemp(tempPath);
    if (fd == -3 && !shortForm) {
      shortForm = true;
      continue;
    }
    if (fd != -2) return fd < 0 ? -1 : fd;
  }
  return -1;
}

// A symbolic link moves as itself, as mv moves it: made anew beside the
// target, then the old one goes. Its target's bytes are never copied.
int movelink(const char* from, const char* to, const char* text) {
  platbegincommit();
  bool ok = platsymlink(text, to);
  if (ok && !(platflushdir(to) && platremove(from))) {
    platremove(to);
    ok = false;
  }
  platendcommit();
  return ok ? 0 : -1;
}

}  // namespace

int platmoveacross(const char* from, const char* to) {
  // A target that is there already stays, and is not copied over for nothing.
  if (platexists(to)) return -1;
  switch (platreadlink(from, linkText, sizeof linkText)) {
    case 1:
      return movelink(from, to, linkText);
    case 0:
      break;
    default:
      return -1;
  }

  int in = platopenregular(from);
  if (in < 0) return -1;
  int out = createtemp(to);
  if (out < 0) {
    platclose(in);
    return -1;
  }
  bool ok = true;
  long long copied = 0;
  for (;;) {
    long long n = platread(in, copyBuffer, sizeof copyBuffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!platwrite(out, copyBuffer, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
    copied += n;
  }
  // The check: every byte the source holds now, no more and no less.
  if (ok && platfilesize(in) != copied) ok = false;
  if (ok) platcopyattributes(in, out);
  if (ok && !platflush(out)) ok = false;
  if (platclose(out) != 0) ok = false;
  platclose(in);

  if (ok) {
    platbegincommit();
    PlatRenameResult renamed = platrenamenew(tempPath, to);
    if (renamed == kRenamed) {
      platforgettemp();
      // The new name on disk before the old one goes; should either step
      // fail, the whole copy is removed and the source stays.
      if (!(platflushdir(to) && platremove(from))) {
        platremove(to);
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok) {
      platremove(tempPath);
      platforgettemp();
    }
    platendcommit();
    return ok ? 0 : -1;
  }
  platremove(tempPath);
  platforgettemp();
  return -1;
}

namespace {

// Whether to differs from from only in the letter case of the file name
// (A-Z, a-z), in the same directory.
bool caseonly(const char* from, const char* to) {
  std::size_t n = std::strlen(from);
  if (std::strlen(to) != n || std::strcmp(from, to) == 0) return false;
  const char* sep = std::strrchr(from, kSeparator);
  std::size_t name = sep != nullptr ? static_cast<std::size_t>(sep - from) + 1 : 0;
  if (std::memcmp(from, to, name) != 0) return false;
  for (std::size_t i = name; i < n; ++i) {
    char a = from[i], b = to[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A new letter case on a file system that ignores case (FAT, exFAT, NTFS as
// Windows keeps it), where the target's name finds the file itself and a
// direct rename changes nothing: the file goes to a fresh name beside it,
// "<name>.<8 hex digits>.case", then to the target, each step without
// replacing anything. Where the target is another file (a file system that
// tells case apart), the second step fails and the file takes its own name
// back. The fatal signals are held, so only SIGKILL or a power cut can
// leave the file under the name in between.
bool renamecase(const char* from, const char* to) {
  platbegincommit();
  bool ok = false;
  // A name too long to take the suffix goes by the short form.
  for (bool shortForm : {false, true}) {
    if (!maketempname(from, tempPath, shortForm, "case")) break;
    if (platrenamenew(from, tempPath) != kRenamed) continue;
    ok = platrenamenew(tempPath, to) == kRenamed;
    if (!ok) (void)platrenamenew(tempPath, from);
    break;
  }
  platendcommit();
  return ok;
}

}  // namespace

int platrename(const char* from, const char* to) {
  switch (platrenamenew(from, to)) {
    case kRenamed:
      return 0;
    case kRenameOtherVolume:
      return platmoveacross(from, to);
    case kRenameTargetExists:
      // The same name in another letter case, as Windows renames it.
      if (caseonly(from, to) && renamecase(from, to)) return 0;
      // The very same file named another way (./a.nes for a.nes): done.
      return platsamefile(from, to) ? 0 : -1;
    default:
      return -1;
  }
}
