// What the crash sweep (crashsweep_test.cpp) and the overlap sweep
// (overlapsweep_test.cpp) share: the fixture of three ROMs, the ways of
// disposing and the rename paths the shim forces, the runs of the test build
// under the shim, the census of what the directories hold, the checks of the
// log, and the next run that must finish the work.
//
// The leftovers a run may leave, as the disposal marks them (leftoverstem
// in tests/support/fixtures.h checks the mark):
//   <name>.<16 hex>.part  a copy under way, in the move-to directory
//   <name>.<16 hex>.case  a ROM between the two renames of a new letter case,
//                         in the working directory
//   <name>.<8 hex>.resv   an empty directory that reserves <name> beside it
// Anything else beside the ROMs is a problem.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace sweeps {

// ---- The fixture: two mis-matched ROMs and one the hash file lists ----

struct Rom {
  std::string name;
  std::string bytes;
  bool listed;
};

const std::vector<Rom>& roms();
std::uint32_t romcrc(const Rom& rom);
bool isromname(const std::string& name);
// Which original ROM bytes are, or -1.
int romof(const std::string& bytes);

// ---- Modes and rename paths ----

struct Mode {
  const char* name;
  const char* mask;     // -r, or nullptr
  bool move = false;    // -m
  bool across = false;  // the move-to directory on otherfs()
  // The working directory's file system finds a name in any letter case, as
  // the shim makes it pretend: "a.NES" looks up as "a.nes" while it is not
  // there, and the first claim of it finds the name taken (EEXIST), so the
  // run takes the two steps through a ".case" name.
  bool folds = false;
};

struct RenamePath {
  const char* name;
  const char* fail;  // the shim's rules that force it, in every run
};

struct Case {
  Mode mode;
  RenamePath path;
};

// Every mode on every rename path.
std::vector<Case> allcases();
std::string casename(const Case& c);
void PrintTo(const Case& c, std::ostream* os);
// The shim's rules for every run of a mode on a path.
std::string rulesfor(const Mode& mode, const RenamePath& path);
// Skips a mode the machine cannot give; true when it can.
bool available(const Mode& mode, std::string& why);

// One run's directories: t (start directory: the hash file, the log), t/roms
// (working), and the move-to directory (t/roms/out, or out under a
// directory on the other file system).
struct Fixture {
  TempDir t;
  std::unique_ptr<TempDir> other;
  std::string work, moveTo;
  std::vector<std::string> args;

  explicit Fixture(const Mode& mode);
};

struct Outcome {
  bool exited = false;
  bool hung = false;  // still running at the time limit: killed
  int status = -1;    // exit status
  int signal = 0;     // the signal that ended it
  std::string out;
  std::string fired;  // the shim's record
};

// Starts the test build in fixture f with the shim preloaded and the given
// arguments: the path's rules, crash (KORVATEN_CRASH_AT, none when empty),
// trace (KORVATEN_CRASH_TRACE, none when empty). Its console and the shim's
// record go to files of f.t named after tag, so runs with other tags may
// run beside it. The fatal signals are at their defaults in the program.
int startprogram(const Fixture& f, const std::vector<std::string>& args, const std::string& fail,
                 const std::string& crash, const std::string& tag = "",
                 const std::string& trace = "");
// Waits for a run startprogram started with that tag; one still running
// after seconds (0: no limit) is killed and comes back hung.
Outcome waitprogram(const Fixture& f, int pid, const std::string& tag = "", double seconds = 0);
// Both, with f's own arguments.
Outcome runprogram(const Fixture& f, const std::string& fail, const std::string& crash,
                   const std::string& trace = "");
// The call the shim raised its first signal at ("func path"), from its
// record; empty when it raised none.
std::string metcall(const std::string& fired);
// The command that replays a run of f by hand.
std::string replaycommand(const Fixture& f, const std::string& rules, const std::string& crash);

// ---- What a directory holds ----

struct Entry {
  std::string dir, name;
  struct stat st;
};

// The kind of leftover a name is ("part", "case", "resv", each in its
// marked form), with the name it is of in base; "" for any other name.
std::string leftoverkind(const std::string& name, std::string& base);

// Where each original ROM is, found under a ROM name or as a letter-case
// step's ".case" file: path and inode.
struct Census {
  std::vector<std::vector<Entry>> at = std::vector<std::vector<Entry>>(roms().size());
  std::set<std::string> resv;  // reserved target names, "<dir>/<name>"
  int parts = 0, cases = 0;
};

// Looks at the working and move-to directories: the census of the ROMs, and
// every problem (a ROM name that holds anything but a whole ROM, a leftover
// of a kind not allowed).
Census lookat(const Fixture& f, std::vector<std::string>& problems);
// The distinct files (inodes) among a ROM's places.
std::size_t copies(const std::vector<Entry>& at);
// A ROM's report line as the log has it, by its first name.
std::string logline(const Rom& rom);
// The log: whole lines, and the line of every ROM some run acted on (any
// ROM not alone under its first name in the working directory).
void checklog(const Fixture& f, const Census& c, std::vector<std::string>& problems);

// The next run, as the user would start it: recovers, reports every ROM
// still in the working directory once, finishes the work.
void checknext(const Fixture& f, const std::string& rules, const Mode& mode, const Census& before,
               std::vector<std::string>& problems);

// A reference run without a crash: every counted call, "func path".
std::vector<std::string> tracecalls(const Mode& mode, const std::string& rules);
std::string callat(const std::vector<std::string>& calls, long n);
// Whether the call the shim met is the reference run's call n; a problem
// when it is not.
void checkmet(const Outcome& o, const std::vector<std::string>& calls, long n,
              std::vector<std::string>& problems);

}  // namespace sweeps
