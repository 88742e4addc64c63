// The console: a terminal shows every piece of the report at once; a file or
// a pipe gets whole lines, many in one write (as C's stdio buffers a
// redirected stdout).
#pragma once

#include <cstddef>

// Finds out, once at the start of a run, whether the console is a terminal.
void consolestart();
// Whether it is one: a terminal a user watches, not a file or a pipe.
bool consoleisterminal();
// Whole lines for a console that is a file or a pipe: they wait until the
// next would take the batch past 16 KiB, then go out in one write; no write
// is larger, save that of a single line longer than that.
void consolebatch(const char* text, std::size_t size);
// Writes out what the batch holds; before the run waits for a file, renames
// or moves one, shows a message or ends.
void consoleflush();
