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
//
// What SIGKILL or a power cut can leave, each under a name no run takes for
// a ROM and the next run recognises (mismatch/recover.cpp):
//   <target>.<8 hex digits>.part  a copy under way; the source is whole
//   <source>.<8 hex digits>.case  a file between the renames of a new
//                                 letter case: its only name then
//   <target>.resv (or <8 hex>.resv, for a long name)
//                                 an empty directory that reserves the
//                                 target's name: where the file system has
//                                 no rename that refuses to replace (beside
//                                 a file then maybe under both its names,
//                                 where it was linked), and over the last
//                                 steps of every move to another file system
//                                 (from the final name to the source's
//                                 removal)
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

char tempPath[kPathSize];
char linkText[kPathSize];
char reservePath[kPathSize];
// The copy's buffer: a large block keeps the system calls few.
char copyBuffer[1 << 20];

// "<to>.<8 hex digits>.<kind>", or the short form "<8 hex digits>.<kind>"
// in the target's directory. False when neither fits.
bool maketempname(const char* to, char* out, bool shortForm, const char* kind) {
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%08lx.%s", platuniquenumber() & 0xFFFFFFFFul, kind);
  std::size_t toLength = std::strlen(to);
  std::size_t tailLength = std::strlen(tail);
  if (!shortForm && toLength + tailLength < kPathSize) {
    std::memcpy(out, to, toLength);
    std::memcpy(out + toLength, tail, tailLength + 1);
    return true;
  }
  if (!shortForm) return false;
  const char* sep = std::strrchr(to, kSeparator);
  std::size_t dirLength = sep != nullptr ? static_cast<std::size_t>(sep - to) + 1 : 0;
  if (dirLength + tailLength - 1 >= kPathSize) return false;
  std::memcpy(out, to, dirLength);
  std::memcpy(out + dirLength, tail + 1, tailLength);  // without the leading dot
  return true;
}

// Creates the temporary copy under a fresh name; a name that is taken (a
// leftover of an earlier run, say) is passed over, and a long form that does
// not fit the path buffer or that the file system refuses as too long is
// tried in the short form.
int createtemp(const char* to) {
  bool shortForm = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!maketempname(to, tempPath, shortForm, "part")) {
      if (shortForm) return -1;
      shortForm = true;
      continue;
    }
    int fd = platcreatetemp(tempPath);
    if (fd == -3 && !shortForm) {
      shortForm = true;
      continue;
    }
    if (fd != -2) return fd < 0 ? -1 : fd;
  }
  return -1;
}

// The reservation of a target's name: "<to>.resv", an empty directory made
// exclusively, so that of two runs that want one name only one goes on;
// where the file system refuses that name (too long), "<8 hex>.resv" by a
// hash of the target's name. The caller holds the fatal signals.
// 1: reserved (reservePath names it); 0: the name is reserved already;
// -1: it cannot be.
int reserve(const char* to) {
  std::size_t n = std::strlen(to);
  if (n + 6 <= kPathSize) {
    std::memcpy(reservePath, to, n);
    std::memcpy(reservePath + n, ".resv", 6);
    int made = platmkdirnew(reservePath);
    if (made == 0) return 1;
    if (made == -2) return 0;
    if (made != -3) return -1;
  }
  // FNV-1a of the whole path.
  unsigned long hash = 2166136261ul;
  for (const char* p = to; *p != '\0'; ++p)
    hash = ((hash ^ static_cast<unsigned char>(*p)) * 16777619ul) & 0xFFFFFFFFul;
  const char* sep = std::strrchr(to, kSeparator);
  std::size_t dirLength = sep != nullptr ? static_cast<std::size_t>(sep - to) + 1 : 0;
  if (dirLength + 14 > kPathSize) return -1;
  std::memcpy(reservePath, to, dirLength);
  std::snprintf(reservePath + dirLength, 14, "%08lx.resv", hash);
  int made = platmkdirnew(reservePath);
  return made == 0 ? 1 : made == -2 ? 0 : -1;
}

void unreserve() { (void)platrmdir(reservePath); }

// Whether a reservation is held now (reservePath), so that a rename inside
// a move that holds one does not make another.
bool reserved = false;

// Where the file system has no rename that refuses to replace: the name is
// reserved, with the fatal signals held, and the file gets it by a hard
// link and the old name's removal; where there are no links, the name is
// found free and the file renamed onto it. Another program that makes the
// same name in the instant between the look and the rename loses its file
// (README, "Choices and limits"); two runs of this program never do. The
// reservation also tells the next run, should this one be killed between
// the link and the removal, that the two names of one file are its doing.
PlatRenameResult renamereserved(const char* from, const char* to) {
  platbegincommit();
  bool mine = false;
  PlatRenameResult result = kRenameFailed;
  if (!reserved) {
    int got = reserve(to);
    if (got == 0) result = kRenameTargetExists;
    mine = got == 1;
  }
  if (reserved || mine) {
    result = platrenamebylink(from, to);
    if (result == kRenameUnsupported)
      result = platexists(to) ? kRenameTargetExists : platrenameplain(from, to);
  }
  if (mine) unreserve();
  platendcommit();
  return result;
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

PlatRenameResult platrenamenew(const char* from, const char* to) {
  PlatRenameResult result = platrenamenoreplace(from, to);
  return result == kRenameUnsupported ? renamereserved(from, to) : result;
}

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
    // The target's name stays reserved until the source has gone: should
    // the run be killed in between, the next one finds the file whole in
    // both places and the reservation that says the move was under way.
    int got = reserve(to);
    reserved = got == 1;
    PlatRenameResult renamed = reserved ? platrenamenew(tempPath, to) : kRenameFailed;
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
    if (reserved) unreserve();
    reserved = false;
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
// replacing anything. The fatal signals are held, so only SIGKILL or a
// power cut can leave the file under the name in between, and should the
// second step fail the file is renamed back; where that fails too, the
// file stays under the ".case" name, which the next run recognises and
// renames back (mismatch/recover.cpp). So the name in between is always the
// long form, which names the file it came from: a name too long to take the
// suffix keeps its case (the rename fails).
bool renamecase(const char* from, const char* to) {
  if (!maketempname(from, tempPath, false, "case")) return false;
  platbegincommit();
  bool ok = false;
  if (platrenamenew(from, tempPath) == kRenamed) {
    ok = platrenamenew(tempPath, to) == kRenamed;
    if (!ok) (void)platrenamenew(tempPath, from);
  }
  platendcommit();
  return ok;
}

// The directory part of path, separator included, into dir; the name's
// offset in path.
std::size_t splitname(const char* path, char* dir) {
  const char* sep = std::strrchr(path, kSeparator);
  std::size_t n = sep != nullptr ? static_cast<std::size_t>(sep - path) + 1 : 0;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  return n;
}

// Whether from and to are one directory entry named two ways (./a.nes and
// a.nes; a directory reached through a link): the same directory and the
// same name, rather than two names of one file.
bool sameentry(const char* from, const char* to) {
  static char fromDir[kPathSize], toDir[kPathSize];
  std::size_t a = splitname(from, fromDir), b = splitname(to, toDir);
  if (std::strcmp(from + a, to + b) != 0) return false;
  if (a == 0 || b == 0) return a == b;
  return platsamefile(fromDir, toDir);
}

}  // namespace

int platrename(const char* from, const char* to) {
  switch (platrenamenew(from, to)) {
    case kRenamed:
      return 0;
    case kRenameOtherVolume:
      return platmoveacross(from, to);
    case kRenameTargetExists: {
      const bool same = platsamefile(from, to);
      // The same name in another letter case, as Windows renames it, where
      // the name finds the file itself. Where the file system numbers a
      // file by its name (FUSE), that cannot be told beforehand: the second
      // step of the two then fails on another file, and the file goes back.
      if (caseonly(from, to) && (same || !platidentitysure(to)))
        return renamecase(from, to) ? 0 : -1;
      // The target is another file: nothing is replaced, nothing moved.
      if (!same) return -1;
      // The very same entry named another way (./a.nes for a.nes): done.
      if (sameentry(from, to) || platlinkcount(from) < 2) return 0;
      // Another name of the same file, as a link and unlink cut short
      // leaves it: the rename is finished by removing the old name.
      return platremove(from) ? 0 : -1;
    }
    default:
      return -1;
  }
}
