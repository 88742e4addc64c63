// What a run that ended before its rename or move did (SIGKILL, a power
// cut, a card pulled, a run stopped and never continued) may have left of
// it, and how the next run takes care of it. The names are made by
// platform/copyfile.cpp, which lists them, each marked with hex digits
// drawn from the name it stands for (platleftoverof); none is taken for a
// ROM, and no name without its mark is touched. Nothing is done unless this
// run holds its directories alone (platholddirs): a leftover may be a live
// run's, stopped or slow, and is then kept. Each is handled only when it is
// recognised beyond doubt, and each thing done, or kept, is a line of its
// own on the console and in the log (docs/faults.md says what to do).
//
//   <name>.<16 hex>.case  in the working directory: a ROM between the two
//                        renames of a new letter case. It gets its name
//                        back, when that name is free; where it is a hard
//                        link of the ROM under its new name already (the
//                        second rename was by link), the ".case" name goes.
//   <name>.<8 hex>.resv  an empty file, the reservation of a target
//                        name: removed. In the move-to directory, where the
//                        target and the working directory's file of the same
//                        name are the same bytes, the move was cut short
//                        between the final name and the source's removal:
//                        the source is removed, which finishes it. In the
//                        working directory, where the target has exactly one
//                        other name there (a hard link), a rename by link
//                        was cut short before the old name went: it goes.
//   <name>.<16 hex>.part in the move-to directory: a copy under way. Removed
//                        when its bytes are the start of (or all of) the
//                        working directory's file of that name, which the
//                        next move copies anew, or when it is a hard link
//                        of the copy under its final name.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mismatch/mismatch.h"

namespace {

// The working directory's leftovers that the counting pass met.
std::vector<std::string>* noted = nullptr;

// dir followed by the first length bytes of name, into out (kPathSize
// bytes); false when it does not fit.
bool join(char* out, const char* dir, const char* name, std::size_t length) {
  std::size_t d = std::strlen(dir);
  if (d + length >= kPathSize) return false;
  std::memcpy(out, dir, d);
  std::memcpy(out + d, name, length);
  out[d + length] = '\0';
  return true;
}

// Whether the regular file a holds the first bytes of the regular file b,
// all of them when whole is set. False too when either cannot be read.
char bufferA[1 << 16];
char bufferB[1 << 16];
bool isstartof(const char* a, const char* b, bool whole) {
  long long sizeA = 0, sizeB = 0;
  if (platregularsize(a, &sizeA) != 1 || platregularsize(b, &sizeB) != 1) return false;
  if (sizeA > sizeB || (whole && sizeA != sizeB)) return false;
  int fa = platopenregular(a);
  if (fa < 0) return false;
  int fb = platopenregular(b);
  bool same = fb >= 0;
  for (long long left = sizeA; same && left > 0;) {
    long long n = platread(fa, bufferA, sizeof bufferA);
    if (n <= 0 || n > left) {
      same = false;
      break;
    }
    for (long long got = 0; same && got < n;) {
      long long m = platread(fb, bufferB + got, static_cast<std::size_t>(n - got));
      if (m <= 0) same = false;
      got += m;
    }
    same = same && std::memcmp(bufferA, bufferB, static_cast<std::size_t>(n)) == 0;
    left -= n;
  }
  // Nothing was read past sizeA: a file that grew meanwhile is not the same.
  if (same && platread(fa, bufferA, 1) != 0) same = false;
  if (fb >= 0) platclose(fb);
  platclose(fa);
  return same;
}

// One line of what was done, the paths as the report shows names.
char shownA[4 * kPathSize + 1];
char shownB[4 * kPathSize + 1];
char noteText[8 * kPathSize + 256];
// "Recovered: <lead><a><middle><b><tail>\n".
void note(const char* lead, const char* a, const char* middle, const char* b = "",
          const char* tail = "") {
  shownname(a, shownA, sizeof shownA);
  shownname(b, shownB, sizeof shownB);
  std::snprintf(noteText, sizeof noteText, "Recovered: %s%s%s%s%s\n", lead, shownA, middle, shownB,
                tail);
  lognote(noteText);
}

char leftover[kPathSize];
char target[kPathSize];
char source[kPathSize];

// For a leftover entry of dir that stands for the name of its first stem
// bytes: its path into leftover, and that name's path in stemDir into into.
// False for a path that does not fit.
bool leftoverof(const std::string& entry, std::size_t stem, const char* dir, const char* stemDir,
                char* into) {
  return join(leftover, dir, entry.c_str(), entry.size()) &&
         join(into, stemDir, entry.c_str(), stem);
}

// "Kept: <path><why>\n": a leftover this run does not touch.
void kept(const char* path, const char* why, const char* name = "", const char* after = "") {
  shownname(path, shownA, sizeof shownA);
  shownname(name, shownB, sizeof shownB);
  std::snprintf(noteText, sizeof noteText, "Kept: %s%s%s%s\n", shownA, why, shownB, after);
  lognote(noteText);
}

// Why nothing is recovered, for a hold that is not alone.
const char* whynot(PlatHold hold) {
  return hold == kHoldShared
             ? ", which another run working in this folder now may still need; run again once "
               "it has ended."
             : ", as this file system cannot tell whether the run that left it has ended; "
               "run again once no other run works in this folder, from a machine whose file "
               "systems can (see the manual).";
}

// The ROM-named entry of dir, other than own, that is the same file as
// linked (another hard link), into source; false when there is none.
bool otherlink(const char* dir, const char* linked, const char* own) {
  PlatDir* list = platopendir(dir);
  if (list == nullptr) return false;
  bool found = false;
  for (const char* name; !found && (name = platreaddir(list)) != nullptr;)
    found = isromname(name) && std::strcmp(name, own) != 0 &&
            join(source, dir, name, std::strlen(name)) && platsamefile(source, linked);
  (void)platclosedir(list);
  return found;
}

// The directory part of path, for a question about its file system.
char dirOf[kPathSize];
const char* dirof(const char* path) {
  const char* sep = std::strrchr(path, kSeparator);
  std::size_t n = sep != nullptr ? static_cast<std::size_t>(sep - path) + 1 : 0;
  std::memcpy(dirOf, path, n);
  dirOf[n] = '\0';
  if (n == 0) std::memcpy(dirOf, ".", 2);
  return dirOf;
}

// After a removal there, the folder flushed where a flush of one file is
// not enough (vfat): its entry's removal reaches the disk before the
// allocation table that takes the clusters back (platform/copyfile.cpp).
bool flushed(const char* path) {
  if (platflushisnotenough(dirof(path))) (void)platflushdir(path);
  return true;
}

bool removed(const char* path) { return platremove(path) && flushed(path); }

// Why a copy and its final name are both kept where they may be one cluster
// chain under two names.
const char kSharedWhy[] =
    " may share their clusters, and removing either would damage the other; check the card "
    "(fsck.vfat, or chkdsk on Windows), then run again.";
const char kSharedWhyBeside[] =
    " and the unfinished copy beside it may share their clusters, and removing either would "
    "damage the other; check the card (fsck.vfat, or chkdsk on Windows), then run again.";

// Whether, on a FAT card, the whole file target has an unfinished copy of
// the same bytes among beside (the move-to directory's leftovers): a power
// cut inside the rename that gave the copy its final name, on disk with the
// new entry and not yet the old one's removal. The two entries may then
// name one cluster chain, which only a check of the card can part: neither
// is removed.
bool sharesclusters(const char* dir, const char* path, const std::vector<std::string>* beside) {
  if (beside == nullptr || !platflushisnotenough(dir)) return false;
  const std::size_t at = std::strlen(dir);
  const char* own = path + at;
  const std::size_t length = std::strlen(own);
  static char copy[kPathSize];
  for (const std::string& other : *beside) {
    std::size_t stem = 0;
    if (platleftoverof(other.c_str(), &stem) == kLeftoverPart && stem == length &&
        std::memcmp(other.c_str(), own, length) == 0 &&
        join(copy, dir, other.c_str(), other.size()) && isstartof(copy, path, true))
      return true;
  }
  return false;
}

// Whether path is an empty regular file.
bool emptyfile(const char* path) {
  long long size = -1;
  return platregularsize(path, &size) == 1 && size == 0;
}

// The ROM of the working directory that a rename by this command line's
// mask, made as a copy on a FAT card, was giving the name renamed, into
// source: the one that the mask gives that name and whose bytes renamed
// holds whole (copy null) or the unfinished copy begins (copy given).
// False when there is no mask, no such ROM, or more than one.
char candidate[kPathSize];
char maskedName[kPathSize];
bool renamedfrom(const RunSettings& settings, const char* renamed, const char* copy) {
  if (!settings.haveRenameMask) return false;
  const char* wanted = renamed + std::strlen(settings.workDir);
  PlatDir* list = platopendir(settings.workDir);
  if (list == nullptr) return false;
  int found = 0;
  for (const char* name; found < 2 && (name = platreaddir(list)) != nullptr;) {
    if (!isromname(name) || std::strcmp(name, wanted) == 0) continue;
    applymask(settings.renameMask, name, maskedName);
    if (std::strcmp(maskedName, wanted) != 0 ||
        !join(candidate, settings.workDir, name, std::strlen(name)))
      continue;
    if (copy != nullptr ? isstartof(copy, candidate, false) : isstartof(renamed, candidate, true)) {
      if (found++ == 0) std::memcpy(source, candidate, std::strlen(candidate) + 1);
    }
  }
  (void)platclosedir(list);
  return found == 1;
}

// A reservation: removed, once what it speaks of is finished. In the
// move-to directory, a move cut short between the final name and the
// source's removal (or between the link and the unlink that make it); in the
// working directory, a rename by link cut short before the old name went.
// Returns 1 when a name in the working directory went.
int recoverreservation(const RunSettings& settings, const char* dir, const std::string& entry,
                       std::size_t stem, const std::vector<std::string>* beside = nullptr) {
  const char* name = entry.c_str();
  long long size = 0;
  if (!join(leftover, dir, name, entry.size()) || platregularsize(leftover, &size) != 1 ||
      size != 0) {
    kept(leftover, ", named as a reservation but not an empty file: look into it.");
    return 0;
  }
  int changed = 0;
  if (join(target, dir, name, stem)) {
    if (dir == settings.moveDir) {
      long long sourceSize = 0;
      const bool haveSource = join(source, settings.workDir, name, stem) && platexists(source);
      if (haveSource && isstartof(target, source, true)) {
        if (sharesclusters(dir, target, beside)) {
          kept(leftover,
               ", the reservation of a move cut short inside its rename on a FAT card: its "
               "target ",
               target, kSharedWhyBeside);
          return 0;
        }
        if (!removed(source)) {
          kept(leftover, ", the reservation of a move cut short: its source ", source,
               " could not be removed; remove it by hand, as its copy is whole.");
          return 0;
        }
        note("removed ", source, ", moved whole to ", target, " by an interrupted run.");
      } else if (haveSource && platflushisnotenough(dir) && emptyfile(target) &&
                 platregularsize(source, &sourceSize) == 1 && sourceSize > 0) {
        // The final name's entry on disk, its clusters not yet: a power cut
        // between the two flushes of a move's last rename on FAT
        // (platform/copyfile.cpp, flushfinal). The source is whole.
        if (!removed(target)) {
          kept(leftover, ", the reservation of a move cut short: its empty target ", target,
               " could not be removed; remove it by hand, as the source is whole.");
          return 0;
        }
        note("removed ", target, ", an empty name left by a move cut short; its source ", source,
             " is whole.");
      }
    } else if (platflushisnotenough(dir) && emptyfile(target)) {
      // A rename on a FAT card is a copy (platform/copyfile.cpp): its final
      // name on disk without its clusters yet, the original whole.
      if (!removed(target)) {
        kept(leftover, ", the reservation of a rename cut short: its empty target ", target,
             " could not be removed; remove it by hand.");
        return 0;
      }
      note("removed ", target, ", an empty name left by a rename cut short.");
      changed = 1;
    } else if (platflushisnotenough(dir) && renamedfrom(settings, target, nullptr)) {
      // The copy whole under its new name, the original not yet removed.
      if (!removed(source)) {
        kept(leftover, ", the reservation of a rename cut short: the old name ", source,
             " could not be removed; remove it by hand, as its copy is whole.");
        return 0;
      }
      note("removed ", source, ", renamed whole to ", target, " by an interrupted run.");
      changed = 1;
    } else if (platlinkcount(target) == 2 && otherlink(dir, target, target + std::strlen(dir))) {
      if (!removed(source)) {
        kept(leftover, ", the reservation of a rename cut short: the old name ", source,
             " could not be removed.");
        return 0;
      }
      note("removed ", source, ", an old name of ", target, " left by an interrupted run.");
      changed = 1;
    } else if (platlinkcount(target) > 2) {
      kept(leftover, ", the reservation of a rename cut short: ", target,
           " has more names than the rename gave it; remove the old one by hand.");
      return 0;
    }
  }
  if (removed(leftover))
    note("removed ", leftover, ", a reservation left by an interrupted run.");
  else
    kept(leftover, ", a reservation left by an interrupted run that could not be removed.");
  return changed;
}

}  // namespace

int isleftovername(const char* name) {
  std::size_t stem = 0;
  return platleftoverof(name, &stem) != kLeftoverNone;
}

void noteleftover(const char* name) {
  if (noted == nullptr) noted = new std::vector<std::string>;
  noted->push_back(name);
}

void recovermovedir(const RunSettings& settings, PlatHold hold) {
  // The move-to directory that is the working directory is the count's.
  if (platsamefile(settings.moveDir, settings.workDir)) return;
  openDir = platopendir(settings.moveDir);
  if (openDir == nullptr) return;
  std::vector<std::string> found;
  for (const char* name; (name = platreaddir(openDir)) != nullptr;)
    if (isleftovername(name)) found.push_back(name);
  (void)closeslot(openDir);
  // Reservations first: a copy whole under its final name is settled before
  // any unfinished copy beside it is looked at.
  std::stable_partition(found.begin(), found.end(), [](const std::string& entry) {
    std::size_t stem = 0;
    return platleftoverof(entry.c_str(), &stem) == kLeftoverResv;
  });
  for (const std::string& entry : found) {
    std::size_t stem = 0;
    const PlatLeftover kind = platleftoverof(entry.c_str(), &stem);
    if (hold != kHoldAlone) {
      if (join(leftover, settings.moveDir, entry.c_str(), entry.size()))
        kept(leftover, whynot(hold));
      continue;
    }
    if (kind == kLeftoverResv) {
      (void)recoverreservation(settings, settings.moveDir, entry, stem, &found);
      continue;
    }
    if (kind == kLeftoverCase) {
      if (join(leftover, settings.moveDir, entry.c_str(), entry.size()))
        kept(leftover,
             ", a ROM left under a temporary name by an interrupted run; run the same "
             "command line in this folder, or rename it by hand.");
      continue;
    }
    if (!leftoverof(entry, stem, settings.moveDir, settings.workDir, source) ||
        !join(target, settings.moveDir, entry.c_str(), stem))
      continue;
    if (platflushisnotenough(settings.moveDir) && isstartof(leftover, target, true)) {
      kept(leftover, ", an unfinished copy left by a rename cut short on a FAT card: it and ",
           target, kSharedWhy);
      continue;
    }
    if (isstartof(leftover, source, false) && removed(leftover)) {
      note("removed ", leftover, ", an unfinished copy of ", source,
           " left by an interrupted run.");
      continue;
    }
    // A copy linked to its final name already, its own not yet removed.
    if (platlinkcount(leftover) >= 2 &&
        leftoverof(entry, stem, settings.moveDir, settings.moveDir, target) &&
        platsamefile(leftover, target) && removed(leftover)) {
      note("removed ", leftover, ", an old name of ", target, " left by an interrupted run.");
      continue;
    }
    kept(leftover, ", an unfinished copy left by an interrupted run, whose original ", source,
         " is gone or differs; look at it, and remove it once the ROM is safe.");
  }
}

int recoverworkdir(const RunSettings& settings, PlatHold hold) {
  if (noted == nullptr) return 0;
  // Reservations first, then the ".case" files, then the copies: an empty
  // final name goes before a ROM gets its name back, and a ROM has its name
  // back before a copy of it is looked at (a new letter case on a FAT card
  // is two copies).
  auto rank = [](const std::string& entry) {
    std::size_t stem = 0;
    const PlatLeftover kind = platleftoverof(entry.c_str(), &stem);
    return kind == kLeftoverResv ? 0 : kind == kLeftoverCase ? 1 : 2;
  };
  std::stable_sort(
      noted->begin(), noted->end(),
      [&rank](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  int changed = 0;
  for (const std::string& entry : *noted) {
    const char* name = entry.c_str();
    std::size_t stem = 0;
    const PlatLeftover kind = platleftoverof(name, &stem);
    if (!join(leftover, settings.workDir, name, entry.size())) continue;
    if (hold != kHoldAlone) {
      kept(leftover, whynot(hold));
      continue;
    }
    if (kind == kLeftoverResv) {
      changed |= recoverreservation(settings, settings.workDir, entry, stem);
      continue;
    }
    if (kind == kLeftoverPart) {
      // A rename on a FAT card is a copy: unfinished, it goes while its
      // original is whole beside it.
      if (platflushisnotenough(settings.workDir) && join(target, settings.workDir, name, stem) &&
          renamedfrom(settings, target, leftover)) {
        if (removed(leftover)) {
          note("removed ", leftover, ", an unfinished copy of ", source,
               " left by an interrupted run.");
          continue;
        }
      }
      kept(leftover,
           ", an unfinished copy left by an interrupted run that moved files into this "
           "folder; run that command line again, or remove it once the ROM is safe.");
      continue;
    }
    if (!leftoverof(entry, stem, settings.workDir, settings.workDir, target)) continue;
    // A file linked to its new name already, the ".case" name not yet
    // removed: the rename is finished by removing it.
    if (platlinkcount(leftover) == 2 && otherlink(settings.workDir, leftover, "")) {
      if (removed(leftover)) {
        note("removed ", leftover, ", an old name of ", source, " left by an interrupted run.");
        changed = 1;
      } else {
        kept(leftover, ", an old name of ", source, " that could not be removed.");
      }
      continue;
    }
    const char* own = target + std::strlen(settings.workDir);
    const bool fat = platflushisnotenough(settings.workDir);
    // On a FAT card a new letter case is made of copies: one whose bytes
    // the file under its own name (in any case) holds goes.
    if (fat && platexists(target) && isstartof(leftover, target, false)) {
      if (removed(leftover))
        note("removed ", leftover, ", an unfinished copy of ", target,
             " left by an interrupted run.");
      else
        kept(leftover, ", an old name of ", target, " that could not be removed.");
      continue;
    }
    // The ROM's own name, free: on a file system that ignores case, no
    // file of that name in any case. On a FAT card it is given by a copy,
    // as every rename there (platform/copyfile.cpp).
    long long size = 0;
    if (isromname(own) && !platexists(target) && platregularsize(leftover, &size) == 1 &&
        (fat ? platrename(leftover, target) == 0 : platrenamenew(leftover, target) == kRenamed)) {
      note("renamed ", leftover, " back to ", own, " after an interrupted run.");
      changed = 1;
      continue;
    }
    kept(leftover, ", a ROM left under a temporary name by an interrupted run: its own name ", own,
         " is taken or cannot be given; rename it by hand.");
  }
  delete noted;
  noted = nullptr;
  return changed;
}
