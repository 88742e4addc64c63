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
