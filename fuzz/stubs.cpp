#include "fuzz/stubs.h"

#include <cstdlib>
#include <cstring>

#include "run/state.h"

const char* const kTooLongValue = "A command-line value is too long for this system.";
const char* const kTooLongPath = "A path is too long for this system.";

namespace {
std::string console;
}

std::string takeconsole() {
  std::string out;
  out.swap(console);
  return out;
}

void error(const char* message) { throw RunEnded{message}; }
void pressanykey() { throw HelpShown{}; }
void platconsole(const char* data, std::size_t size) { console.append(data, size); }

// Not reached from the functions under test; present for the linker.
void pathcopy(char*, std::size_t, const char*) { std::abort(); }
void pathappend(char*, std::size_t, const char*) { std::abort(); }
int platrename(const char*, const char*) { std::abort(); }
bool platsamefile(const char*, const char*) { std::abort(); }
