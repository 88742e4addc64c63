// The command line and the help screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/run.h"

namespace {

void line(const char* text) {
  platconsole(text, std::strlen(text));
  platconsole("\n", 1);
}

void plain(const char* text) { platconsole(text, std::strlen(text)); }

// Takes the value after the option letters, when there is one and the
// option has not been taken yet.
void takevalue(const char* arg, char* field, int& flag) {
  // A bare "-w" leaves flag at 0, so a later "-wroms" still sets the field.
  if (flag || arg[2] == '\0') return;
  std::size_t n = std::strlen(arg + 2);
  // The terminator needs a byte too, so the longest value that fits has kPathSize - 1 bytes.
  if (n >= kPathSize) error(kTooLongValue);
  std::memcpy(field, arg + 2, n + 1);
  flag = 1;
}

}  // namespace

void printhelp() {
  plain("\nKORVATEN ");
  plain("v1.0");
  // The text's own newline ends the version line; the one line() adds leaves a blank line.
  line("\n");
  line("Usage:  korvaten [-?] | [-w<dir>] [-m<dir>] [-r<mask>] [-f<name>]\n");
  line("    -?          show this help");
  line("    -w<dir>     working directory (default: current working directory)");
  line("    -m<dir>     move mis-matched rom(s) to a different directory (optional)");
  line("    -r<mask>    rename mis-matched rom(s) (eg: *_bad.* | *.bad)  (optional)");
  line("    -f<name>    file containing valid CRC-32 hashes of known good roms");
  line("                (default: the first file that matches *.xml)");
  line("\n");
}

// The flags in settings must be 0 on entry. The first two bytes select the option, so "-wroms" is
// "-w" with the value "roms"; the first non-empty value wins, and unknown arguments are skipped
// silently.
void readoptions(int argc, char* argv[], RunSettings& settings) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    char option[3] = {0, 0, 0};
    if (arg[0] != '\0') {
      option[0] = arg[0];
      // For a lone "-" this copies the terminator, so option matches nothing below.
      option[1] = arg[1];
    }
    // Help ends the process here, whatever options came before or follow.
    if (std::strcmp(option, "-?") == 0) {
      printhelp();
      pressanykey();
      std::exit(0);
    }
    if (std::strcmp(option, "-w") == 0 && !settings.haveWorkDir) {
      takevalue(arg, settings.workDir, settings.haveWorkDir);
    } else if (std::strcmp(option, "-m") == 0 && !settings.haveMoveDir) {
      takevalue(arg, settings.moveDir, settings.haveMoveDir);
    } else if (std::strcmp(option, "-r") == 0 && !settings.haveRenameMask) {
      takevalue(arg, settings.renameMask, settings.haveRenameMask);
    } else if (std::strcmp(option, "-f") == 0 && !settings.haveHashName) {
      takevalue(arg, settings.hashName, settings.haveHashName);
    }
  }
}
