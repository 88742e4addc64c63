// What a run that was killed (SIGKILL, a power cut, a card pulled) may have
// left of a rename or move under way, and how the next run takes care of
// it. The names are made by platform/copyfile.cpp, which lists them; none is
// taken for a ROM. Each is handled only when it is recognised beyond doubt,
// and each thing done is a line of its own on the console and in the log;
// anything else is left for the user (docs/faults.md says what to do).
//
//   <name>.<8 hex>.case  in the working directory: a ROM between the two
//                        renames of a new letter case. It gets its name
//                        back, when that name is free; where it is a hard
//                        link of the ROM under its new name already (the
//                        second rename was by link), the ".case" name goes.
//   <name>.resv          an empty directory, the reservation of a target
//                        name: removed. In the move-to directory, where the
//                        target and the working directory's file of the same
//                        name are the same bytes, the move was cut short
//                        between the final name and the source's removal:
//                        the source is removed, which finishes it. In the
//                        working directory, where the target has another
//                        name there (a hard link), a rename by link was cut
//                        short before the old name went: it goes.
//   <name>.<8 hex>.part  in the move-to directory: a copy under way. Removed
//                        when its bytes are the start of (or all of) the
//                        working directory's file of that name, which the
//                        next move copies anew, or when it is a hard link
//                        of the copy under its final name.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mismatch/mismatch.h"

namespace {

// The working directory's leftovers that the counting pass met.
std::vector<std::string>* noted = nullptr;

bool endswith(const char* name, std::size_t length, const char* tail) {
  std::size_t n = std::strlen(tail);
  return length >= n && std::memcmp(name + length - n, tail, n) == 0;
}

bool ishex8(const char* p) {
  for (int i = 0; i < 8; ++i) {
    char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// For "<stem>.<8 hex>.<kind>", the stem's length; -1 for any other name
// (the short form "<8 hex>.<kind>" included: it does not say whose it is).
long stemof(const char* name, const char* kind) {
  std::size_t length = std::strlen(name);
  std::size_t tail = 1 + 8 + 1 + std::strlen(kind);  // ".<8 hex>.<kind>"
  if (length <= tail || name[length - tail] != '.' || !ishex8(name + length - tail + 1) ||
      name[length - tail + 9] != '.' || std::strcmp(name + length - tail + 10, kind) != 0)
    return -1;
  return static_cast<long>(length - tail);
}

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

// For an entry "<stem>.<8 hex>.<kind>" of dir: its path into leftover, and
// the path of the stem's name in stemDir into into. False for any other
// name, or a path that does not fit.
bool leftoverof(const std::string& entry, const char* kind, const char* dir, const char* stemDir,
                char* into) {
  long stem = stemof(entry.c_str(), kind);
  return stem > 0 && join(leftover, dir, entry.c_str(), entry.size()) &&
         join(into, stemDir, entry.c_str(), static_cast<std::size_t>(stem));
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

// A reservation: removed, once what it speaks of is finished. In the
// move-to directory, a move cut short between the final name and the
// source's removal (or between the link and the unlink that make it); in the
// working directory, a rename by link cut short before the old name went.
void recoverreservation(const RunSettings& settings, const char* dir, const char* name) {
  if (!join(leftover, dir, name, std::strlen(name)) || !platisdir(leftover)) return;
  std::size_t stem = std::strlen(name) - 5;
  if (stem > 0 && join(target, dir, name, stem)) {
    if (dir == settings.moveDir) {
      if (join(source, settings.workDir, name, stem) && isstartof(target, source, true) &&
          platremove(source))
        note("removed ", source, ", moved whole to ", target, " by an interrupted run.");
    } else if (platlinkcount(target) >= 2 && otherlink(dir, target, target + std::strlen(dir)) &&
               platremove(source)) {
      note("removed ", source, ", an old name of ", target, " left by an interrupted run.");
    }
  }
  if (platrmdir(leftover))
    note("removed ", leftover, ", a reservation left by an interrupted run.");
}

}  // namespace

int isleftovername(const char* name) {
  std::size_t length = std::strlen(name);
  return endswith(name, length, ".case") || endswith(name, length, ".part") ||
         endswith(name, length, ".resv");
}

void noteleftover(const char* name) {
  if (noted == nullptr) noted = new std::vector<std::string>;
  noted->push_back(name);
}

void recovermovedir(const RunSettings& settings) {
  // The move-to directory that is the working directory is the count's.
  if (platsamefile(settings.moveDir, settings.workDir)) return;
  openDir = platopendir(settings.moveDir);
  if (openDir == nullptr) return;
  std::vector<std::string> found;
  for (const char* name; (name = platreaddir(openDir)) != nullptr;)
    if (isleftovername(name)) found.push_back(name);
  (void)closeslot(openDir);
  for (const std::string& entry : found) {
    const char* name = entry.c_str();
    if (endswith(name, entry.size(), ".resv")) {
      recoverreservation(settings, settings.moveDir, name);
      continue;
    }
    if (!leftoverof(entry, "part", settings.moveDir, settings.workDir, source)) continue;
    if (isstartof(leftover, source, false) && platremove(leftover)) {
      note("removed ", leftover, ", an unfinished copy of ", source,
           " left by an interrupted run.");
      continue;
    }
    // A copy linked to its final name already, its own not yet removed.
    if (platlinkcount(leftover) >= 2 &&
        leftoverof(entry, "part", settings.moveDir, settings.moveDir, target) &&
        platsamefile(leftover, target) && platremove(leftover))
      note("removed ", leftover, ", an old name of ", target, " left by an interrupted run.");
  }
}

int recoverworkdir(const RunSettings& settings) {
  if (noted == nullptr) return 0;
  int renamed = 0;
  for (const std::string& entry : *noted) {
    const char* name = entry.c_str();
    if (endswith(name, entry.size(), ".resv")) {
      recoverreservation(settings, settings.workDir, name);
      continue;
    }
    if (!leftoverof(entry, "case", settings.workDir, settings.workDir, target)) continue;
    // A file linked to its new name already, the ".case" name not yet
    // removed: the rename is finished by removing it.
    if (platlinkcount(leftover) >= 2 && otherlink(settings.workDir, leftover, "")) {
      if (platremove(leftover))
        note("removed ", leftover, ", an old name of ", source, " left by an interrupted run.");
      continue;
    }
    // The ROM's own name, free: on a file system that ignores case, no
    // file of that name in any case.
    const char* own = target + std::strlen(settings.workDir);
    long long size = 0;
    if (!isromname(own) || platexists(target) || platregularsize(leftover, &size) != 1) continue;
    if (platrenamenew(leftover, target) == kRenamed) {
      note("renamed ", leftover, " back to ", own, " after an interrupted run.");
      renamed = 1;
    }
  }
  delete noted;
  noted = nullptr;
  return renamed;
}
