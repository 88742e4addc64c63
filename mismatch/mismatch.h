// Mis-matched ROM files: the new name from the rename mask, and the rename
// and/or move that disposes of the file.
#pragma once

#include "run/state.h"

// Writes the new name of entryName under mask into newName (kPathSize
// bytes); a mask without a "*" before its extension, or a name that does not
// fit, ends the run through error().
void applymask(const char* mask, const char* entryName, char* newName);
// Renames by settings.renameMask and/or moves to settings.moveDir the ROM
// file at romPath; romPath follows the file. A failure ends the run.
void disposemismatch(RunSettings& settings, const char* entryName, char* romPath);
// Whether name is a file this run renamed or moved into the working
// directory, so the validation pass does not take it for a new entry.
int wasdisposedhere(const char* name);
// Forgets those names at the end of the run.
void forgetdisposed();

// ---- An interrupted run's leftovers (recover.cpp) ----
// Whether a directory entry's name is one, its mark checked
// (platleftoverof).
int isleftovername(const char* name);
// Keeps a working-directory entry of that kind for recoverworkdir.
void noteleftover(const char* name);
// Looks through the move-to directory before anything is moved there: a
// reservation goes (and the move it reserved for is finished, when both
// copies are whole and the same), a copy under way goes; only when hold
// says no other run is alive here, else each is kept with a line.
void recovermovedir(const RunSettings& settings, PlatHold hold);
// Takes care of the working-directory entries noted, as hold allows: a
// reservation goes, a ROM under a ".case" name gets its name back. Returns
// 1 when a ROM-named entry came or went, so that the count is taken again.
int recoverworkdir(const RunSettings& settings, PlatHold hold);
