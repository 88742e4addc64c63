/*
 * Console output gathers in one string until takeconsole empties it, while error and pressanykey
 * leave the tested function by exception.
 */
#include "fuzz/stubs.h"

#include <cstdlib>
#include <cstring>

#include "run/state.h"

namespace {
std::string console;
}

std::string takeconsole() {
  std::string out;
  out.swap(console);
  return out;
}

// Must not return: put in mismatch.cpp copies right after this call, past its buffer if control
// came back.
void error(const char* message) { throw RunEnded{message}; }
void pressanykey() { throw HelpShown{}; }
void platconsole(const char* data, std::size_t size) { console.append(data, size); }

// Not reached from the functions under test; present for the linker.
int platrename(const char*, const char*) { std::abort(); }
int platlockrom(const char*) { std::abort(); }
void platunlockrom(int) { std::abort(); }
bool platsamefile(const char*, const char*) { std::abort(); }
