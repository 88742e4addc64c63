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
// What SIGKILL, a power cut or a run stopped for good can leave, each under
// a name no run takes for a ROM, marked so that no name a user gives by
// chance is taken for one (platleftoverof), and recognised by the next run
// that finds no other run alive beside it (mismatch/recover.cpp):
//   <target>.<16 hex>.part  a copy under way; the source is whole
//   <source>.<16 hex>.case  a file between the renames of a new letter
//                           case: its only name then (on a FAT card, where
//                           it is a copy, maybe beside the file still)
//   <target>.<8 hex>.resv   an empty file that reserves the target's
//                           name: where the file system has no rename that
//                           refuses to replace (beside a file then maybe
//                           under both its names, where it was linked), and
//                           over the last steps of every move to another
//                           file system (from the final name to the
//                           source's removal, flushed)
// There are no shorter forms: a name that cannot take its suffix within the
// file system's longest name keeps its name (the rename or move fails
// before anything is touched), so every leftover names what it stands for.
//
// Durability: before a source goes, the copy's bytes, its directory entry
// under the final name (fsync of the file itself: the kernel's vfat fills
// in a renamed entry's first cluster and size only when the file is
// written back; on vfat after the directory's, flushfinal) and the target's
// directory are on disk; after it goes, the source's directory is flushed
// before the reservation is removed, so a power cut never leaves the file
// whole in both places without the reservation that says whose they are. A
// rename in place is followed by the same flushes of the file and its
// directory. On vfat and exFAT the whole file system is flushed around each
// rename as well, each removal's directory at once, a folder's parent once
// (settleparent), and a rename there is a copy, a new letter case two
// (HACKING.md, "Durability of a move"), as the power-cut trials on the
// kernel's vfat showed. Where a medium ignores
// flushes (fusefat) none of this reaches its disk any sooner: docs/faults.md.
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

// Where the name begins in path: after its last separator.
std::size_t nameoffset(const char* path) {
  const char* sep = std::strrchr(path, kSeparator);
  return sep != nullptr ? static_cast<std::size_t>(sep - path) + 1 : 0;
}

// FNV-1a over the leftover's kind, the name it stands for and any extra
// text (the number of a .part or .case): the mark its name carries.
unsigned long markof(const char* kind, const char* stem, std::size_t stemLength,
                     const char* extra) {
  unsigned long hash = 2166136261ul;
  auto add = [&hash](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      hash = ((hash ^ static_cast<unsigned char>(p[i])) * 16777619ul) & 0xFFFFFFFFul;
  };
  add(kind, std::strlen(kind) + 1);
  add(stem, stemLength);
  add(extra, std::strlen(extra));
  return hash;
}

// What the file system that holds each of the last two directories asked
// about says (a run renames in one, moves to another): its longest name,
// and whether a flush of one file is not enough there.
struct DirFacts {
  char dir[kPathSize];
  std::size_t max;
  bool flushAll;
};
DirFacts dirFacts[2];
int dirFactsNext = 0;

// The kernel's vfat keeps a folder's first cluster, from the moment the
// folder is made, on its parent's list of blocks to write, until a flush of
// the parent takes it off: a flush of the folder itself then skips it. A
// folder made in this mount (by this run's -m, or by hand just before) would
// so keep its first entries' changes from its own flush, and a rename there
// reach the disk as a new entry whole while the old one, in that first
// cluster, still named the same clusters (the power-cut trials, stopped at
// each call). The parent is flushed once, before anything is renamed in the
// folder: from then on the folder's flush writes all of it.
void settleparent(const char* dir) {
  char self[kPathSize];
  std::size_t n = std::strlen(dir);
  std::memcpy(self, dir, n + 1);
  while (n > 1 && self[n - 1] == kSeparator) self[--n] = '\0';
  if (std::strrchr(self, kSeparator) != nullptr) (void)platflushdir(self);
}

const DirFacts& factsof(const char* path) {
  std::size_t at = nameoffset(path);
  char dir[kPathSize];
  if (at == 0) {
    std::memcpy(dir, ".", 2);
  } else {
    std::memcpy(dir, path, at);
    dir[at] = '\0';
  }
  for (const DirFacts& known : dirFacts)
    if (known.max != 0 && std::strcmp(known.dir, dir) == 0) return known;
  DirFacts& slot = dirFacts[dirFactsNext];
  dirFactsNext = 1 - dirFactsNext;
  std::memcpy(slot.dir, dir, std::strlen(dir) + 1);
  slot.max = platnamemax(dir);
  slot.flushAll = platflushisnotenough(dir);
  if (slot.flushAll) settleparent(dir);
  return slot;
}

// A name's length in the units FAT and exFAT count (UTF-16: one for each
// character, two for one beyond the first plane), which is never more than
// its bytes; a file system that counts bytes (ext4) refuses a longer name
// itself, with ENAMETOOLONG, and touches nothing.
std::size_t nameunits(const char* name) {
  std::size_t units = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
    units += (*p & 0xC0) != 0x80 ? (*p >= 0xF0 ? 2 : 1) : 0;
  return units;
}

// Whether the name of path, extra characters longer, is one its
// directory's file system can hold.
bool namefits(const char* path, std::size_t extra) {
  return nameunits(path + nameoffset(path)) + extra <= factsof(path).max;
}

// Where a flush of one file is not enough (vfat, exFAT), every write of the
// file system that holds path, to the disk: before a rename there, so that
// nothing else is pending when its directory entry is rewritten, and after
// it, with the file flushed under its new name.
bool flushall(const char* path) { return !factsof(path).flushAll || platflushfilesystem(path); }

// "<path><tail>" into out; false when it does not fit the path buffer or
// the file system's names.
bool withtail(const char* path, const char* tail, char* out) {
  std::size_t n = std::strlen(path);
  std::size_t t = std::strlen(tail);
  if (n + t >= kPathSize || !namefits(path, t)) return false;
  std::memcpy(out, path, n);
  std::memcpy(out + n, tail, t + 1);
  return true;
}

// "<to>.<8 hex number><8 hex mark>.<kind>" into out, a fresh number each
// call.
bool maketempname(const char* to, char* out, const char* kind) {
  char number[9];
  std::snprintf(number, sizeof number, "%08lx", platuniquenumber() & 0xFFFFFFFFul);
  std::size_t at = nameoffset(to);
  char tail[40];
  std::snprintf(tail, sizeof tail, ".%s%08lx.%s", number,
                markof(kind, to + at, std::strlen(to + at), number), kind);
  return withtail(to, tail, out);
}

// Creates the temporary copy under a fresh name; a name that is taken (a
// leftover of an earlier run, say) is passed over. -1 when none can be
// made, a name that does not fit included.
int createtemp(const char* to) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!maketempname(to, tempPath, "part")) return -1;
    int fd = platcreatetemp(tempPath);
    if (fd != -2) return fd < 0 ? -1 : fd;
  }
  return -1;
}

// The reservation of a target's name: "<to>.<8 hex mark>.resv", an empty
// file made exclusively, so that of two runs that want one name only one
// goes on. Empty, it holds no cluster on FAT: making and removing it touch
// its directory's entry alone, never the allocation table, whose writes the
// kernel's vfat orders with no entry's. The caller holds the fatal signals.
// 1: reserved (reservePath names it); 0: the name is reserved already;
// -1: it cannot be (a name that does not fit included).
int reserve(const char* to) {
  std::size_t at = nameoffset(to);
  char tail[24];
  std::snprintf(tail, sizeof tail, ".%08lx.resv",
                markof("resv", to + at, std::strlen(to + at), ""));
  if (!withtail(to, tail, reservePath)) return -1;
  int made = platcreatenew(reservePath);
  return made == 0 ? 1 : made == -2 ? 0 : -1;
}

// A removal on disk at once where a flush of one file is not enough
// (vfat): a flush of the folder writes the entry's removal before the
// allocation table that takes the clusters back, whereas a later flush of
// another file may write the table alone, leaving an entry of free clusters
// that the kernel takes for a broken file system.
bool removeflushed(const char* path) {
  if (!platremove(path)) return false;
  if (factsof(path).flushAll) (void)platflushdir(path);
  return true;
}

// The reservation's removal (an empty file: nothing but its entry).
void unreserve() { (void)removeflushed(reservePath); }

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
// the link and the removal, that the two names of one file are its doing;
// it stays for that run when the old name could not be removed.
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
  if (mine && result != kRenameHalfDone) unreserve();
  platendcommit();
  return result;
}

// A rename onto a fresh name of this run's making, which no other run
// wants: without RENAME_NOREPLACE it needs no reservation (a link then the
// old name's removal, or a plain rename while the name is free).
PlatRenameResult renamefresh(const char* from, const char* to) {
  PlatRenameResult result = platrenamenoreplace(from, to);
  if (result == kRenameUnsupported) result = platrenamebylink(from, to);
  if (result == kRenameUnsupported)
    result = platexists(to) ? kRenameTargetExists : platrenameplain(from, to);
  return result;
}

// The flushes that put a copy under its final name on disk, the source
// still whole elsewhere. Where a flush of one file is not enough (vfat) the
// directory goes first: that write takes the copy's name off and puts the
// final one on, empty until the file's own flush fills in its clusters, so a
// cut in between leaves at worst an empty entry beside the reservation,
// which the next run removes (mismatch/recover.cpp). The file first would
// write the final entry whole while the copy's, in another sector of the
// folder, still named the same clusters: one cluster chain under two names,
// where removing either frees the other's, which no run can undo (the power-
// cut trials caught it). Elsewhere the file, then its directory.
bool flushfinal(const char* to) {
  if (factsof(to).flushAll) return platflushdir(to) && platflushname(to) && platflushfilesystem(to);
  return platflushname(to) && platflushdir(to);
}

// Every byte of in into out (the file at path), checked against what in
// holds now, no more and no less, its attributes too, and on disk before
// it takes its name. Where a flush of one file is not enough (vfat) the
// whole file system's writes go, which puts the allocation table before
// the entry that points into it; a flush of the file alone there writes
// the entry first.
bool copyflushed(int in, int out, const char* path) {
  long long copied = 0;
  for (;;) {
    long long n = platread(in, copyBuffer, sizeof copyBuffer);
    if (n < 0) return false;
    if (n == 0) break;
    if (!platwrite(out, copyBuffer, static_cast<std::size_t>(n))) return false;
    copied += n;
  }
  if (platfilesize(in) != copied) return false;
  platcopyattributes(in, out);
  return factsof(path).flushAll ? platflushfilesystem(path) : platflush(out);
}

// A symbolic link moves as itself, as mv moves it: made anew beside the
// target, then the old one goes. Its target's bytes are never copied.
int movelink(const char* from, const char* to, const char* text) {
  platbegincommit();
  bool ok = platsymlink(text, to);
  if (ok && !(platflushdir(to) && platremove(from))) {
    // The new link goes only while the old one is there to keep.
    if (platexists(from)) platremove(to);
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
  bool ok = copyflushed(in, out, tempPath);
  if (platclose(out) != 0) ok = false;
  platclose(in);

  if (ok) {
    platbegincommit();
    // The target's name stays reserved until the source's removal is on
    // disk: should the run be killed or the power go in between, the next
    // run finds the file whole in both places and the reservation that
    // says the move was under way.
    int got = reserve(to);
    reserved = got == 1;
    PlatRenameResult renamed =
        reserved && flushall(tempPath) ? platrenamenew(tempPath, to) : kRenameFailed;
    // Whether the reservation stays for the next run: both places hold
    // the file, or may on disk.
    bool keep = false;
    if (renamed == kRenamed) {
      platforgettemp();
      if (!flushfinal(to)) {
        // Not on disk: the copy goes while the source is there to keep.
        ok = false;
        if (!platexists(from) || !removeflushed(to)) keep = true;
      } else if (!platremove(from)) {
        // The copy goes only while the source is there to keep; it may be
        // gone already (another run's doing), and the copy is then the
        // file's last name, which stays, with the reservation, for the next
        // run to finish.
        ok = false;
        if (!platexists(from) || !removeflushed(to)) keep = true;
      } else if (!platflushdir(from)) {
        keep = true;
      }
    } else {
      ok = false;
      // Linked under both names: the copy's own name is an extra link.
      if (renamed == kRenameHalfDone) keep = true;
      removeflushed(tempPath);
      platforgettemp();
    }
    if (reserved && !keep) unreserve();
    reserved = false;
    platendcommit();
    return ok ? 0 : -1;
  }
  removeflushed(tempPath);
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
// "<name>.<16 hex>.case", then to the target, each step without replacing
// anything. The fatal signals are held, so only SIGKILL, a power cut or a
// run stopped for good and never continued leave the file under the name
// in between; should the second step fail the file is renamed back, and
// where that fails too, the file stays under the ".case" name, which the
// next run recognises and renames back (mismatch/recover.cpp). A name too
// long to take the suffix keeps its case (the rename fails).
bool renamecase(const char* from, const char* to) {
  if (!maketempname(from, tempPath, "case")) return false;
  platbegincommit();
  bool ok = false;
  if (flushall(from) && renamefresh(from, tempPath) == kRenamed) {
    (void)platflushname(tempPath);
    (void)flushall(tempPath);
    ok = platrenamenew(tempPath, to) == kRenamed;
    if (!ok) (void)platrenamenew(tempPath, from);
  }
  platendcommit();
  return ok;
}

// A new letter case on a FAT card (the kernel's vfat, exFAT), where no
// rename may move a file's only copy (platrename) and the two names find
// one file: the file is copied to a fresh name beside it,
// "<name>.<16 hex>.case", whole and on disk before the original goes; then
// the original is removed, and the copy moved to the new name as to
// another file system (copied again, its final name flushed, and only
// then the ".case" removed). Between the original's removal and the end
// the file is whole under the ".case" name alone, as between the renames
// of renamecase; should the last step fail it is moved back, and where
// that fails too, the next run gives it its name back
// (mismatch/recover.cpp). Two copies of each file: a FAT card pays them
// for never holding one cluster chain under two names.
char casePath[kPathSize];
bool renamecasebycopy(const char* from, const char* to) {
  int in = platopenregular(from);
  if (in < 0) return false;
  int out = -2;
  for (int attempt = 0; out == -2 && attempt < 16; ++attempt)
    out = maketempname(from, casePath, "case") ? platcreatetemp(casePath) : -1;
  if (out < 0) {
    platclose(in);
    return false;
  }
  bool ok = copyflushed(in, out, casePath);
  if (platclose(out) != 0) ok = false;
  platclose(in);
  platbegincommit();
  if (ok) {
    // Whole on disk: from here it may be the file's only name, which no
    // fatal signal removes.
    platforgettemp();
    if (removeflushed(from)) {
      ok = platmoveacross(casePath, to) == 0;
      if (!ok) (void)platmoveacross(casePath, from);
    } else {
      ok = false;
      (void)removeflushed(casePath);
    }
  } else {
    (void)removeflushed(casePath);
    platforgettemp();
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

// The flushes after a rename in place: the file under its new name, its
// directory, and the old one's where that is another. The rename is done
// whatever they answer.
void flushrenamed(const char* from, const char* to) {
  (void)platflushname(to);
  (void)flushall(to);
  (void)platflushdir(to);
  std::size_t a = nameoffset(from), b = nameoffset(to);
  if (a != b || std::memcmp(from, to, a) != 0) (void)platflushdir(from);
}

}  // namespace

int platrename(const char* from, const char* to) {
  if (!namefits(to, 0)) return -1;
  // On a FAT card (the kernel's vfat, exFAT) a rename writes the new entry
  // and the old one's removal apart, in two sectors of a folder or in two
  // folders, whichever is flushed first: a power cut between the two leaves
  // the file under both names on the same clusters, where removing either
  // frees the other's, or under neither. The file is copied to its new name
  // instead and the original removed, as to another file system: the copy
  // has clusters of its own, and the original stays until the copy is on
  // disk under its new name. A new letter case, where the two names find
  // one file, is two copies (renamecasebycopy).
  if (factsof(from).flushAll && factsof(to).flushAll && !platsamefile(from, to))
    return platmoveacross(from, to);
  // Nothing else pending on a FAT card when the rename rewrites its entries.
  if (!flushall(from)) return -1;
  switch (platrenamenew(from, to)) {
    case kRenamed:
      flushrenamed(from, to);
      return 0;
    case kRenameOtherVolume:
      return platmoveacross(from, to);
    case kRenameTargetExists: {
      const bool same = platsamefile(from, to);
      // The same name in another letter case, as Windows renames it, where
      // the name finds the file itself. Where the file system numbers a
      // file by its name (FUSE), that cannot be told beforehand: the second
      // step of the two then fails on another file, and the file goes back.
      if (caseonly(from, to) && (same || !platidentitysure(to))) {
        if (factsof(from).flushAll) return renamecasebycopy(from, to) ? 0 : -1;
        if (!renamecase(from, to)) return -1;
        flushrenamed(from, to);
        return 0;
      }
      // The very same entry named another way (./a.nes for a.nes): done.
      // Another name of the same file (a hard link) is a target that
      // exists like any other: nothing is replaced, nothing moved.
      return same && (sameentry(from, to) || platlinkcount(from) < 2) ? 0 : -1;
    }
    default:
      return -1;
  }
}

void platsettle() {
  for (const DirFacts& known : dirFacts)
    if (known.max != 0 && known.flushAll) (void)platflushfilesystem(known.dir);
}

PlatLeftover platleftoverof(const char* name, std::size_t* stem) {
  auto hex = [](const char* p, std::size_t n, unsigned long* value) {
    *value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = p[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      *value = (*value << 4) | static_cast<unsigned long>(d);
    }
    return true;
  };
  std::size_t length = std::strlen(name);
  unsigned long number = 0, mark = 0;
  for (const char* kind : {"part", "case"}) {
    // "<stem>.<8 hex number><8 hex mark>.<kind>"
    const std::size_t tail = 1 + 16 + 1 + 4;
    if (length <= tail || name[length - tail] != '.' || name[length - 5] != '.' ||
        std::strcmp(name + length - 4, kind) != 0)
      continue;
    const char* digits = name + length - tail + 1;
    char numberText[9];
    std::memcpy(numberText, digits, 8);
    numberText[8] = '\0';
    if (!hex(digits, 8, &number) || !hex(digits + 8, 8, &mark) ||
        markof(kind, name, length - tail, numberText) != mark)
      return kLeftoverNone;
    *stem = length - tail;
    return kind[0] == 'p' ? kLeftoverPart : kLeftoverCase;
  }
  // "<stem>.<8 hex mark>.resv"
  const std::size_t tail = 1 + 8 + 1 + 4;
  if (length <= tail || name[length - tail] != '.' || name[length - 5] != '.' ||
      std::strcmp(name + length - 4, "resv") != 0 || !hex(name + length - tail + 1, 8, &mark) ||
      markof("resv", name, length - tail, "") != mark)
    return kLeftoverNone;
  *stem = length - tail;
  return kLeftoverResv;
}
