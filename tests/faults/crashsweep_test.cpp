// The crash sweep: a run that disposes of mis-matched ROMs, ended at every
// call of the disposal in turn, for every way of disposing (rename, a change
// of letter case only, move on the same file system and across, rename and
// move) on every way a rename is made (RENAME_NOREPLACE; a hard link where
// the flag is refused; neither, as FAT through FUSE). After each end: no ROM
// lost, none partial under a ROM name, none twice outside the one window a
// move across file systems has (the copy renamed, the source not yet
// removed, the target's name still reserved), leftovers only of the kinds a
// run may leave (a partial copy "<name>.<16 hex>.part" in the move-to
// directory, a letter-case step "<name>.<16 hex>.case", an empty directory
// "<name>.<8 hex>.resv" that reserves a name), the log whole lines naming every ROM
// acted on; and the next run with the same command line recovers, reports
// every ROM still in the working directory once and finishes the work.
//
// The calls are counted by the preloaded shim (KORVATEN_CRASH_AT, see
// shim.c) in the test build with every file read on the main thread
// (KORVATEN_READERS=0), so that call N is the same call in every run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// ---- The fixture: two mis-matched ROMs and one the hash file lists ----

struct Rom {
  std::string name;
  std::string bytes;
  bool listed;
};

const std::vector<Rom>& roms() {
  static const std::vector<Rom> all = [] {
    std::vector<Rom> r;
    const char* names[] = {"a.nes", "b.nes", "c.nes"};
    for (std::size_t i = 0; i < 3; ++i) {
      std::string body(3000 + 100 * i, '\0');
      for (std::size_t k = 0; k < body.size(); ++k)
        body[k] = static_cast<char>(k * (7 + 2 * i) + k / 13 + i);
      r.push_back({names[i], rombytes(body), i == 2});
    }
    return r;
  }();
  return all;
}

std::uint32_t romcrc(const Rom& rom) { return crcof(rom.bytes.substr(16)); }

bool isromname(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name == "." || name == "..") return false;
  std::string ext = name.substr(dot + 1, 3);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "nes";
}

// Which original ROM bytes are, or -1.
int romof(const std::string& bytes) {
  for (std::size_t i = 0; i < roms().size(); ++i)
    if (roms()[i].bytes == bytes) return static_cast<int>(i);
  return -1;
}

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

const Mode kModes[] = {
    {"rename", "*_bad.*"},
    {"lettercase", "*.NES"},
    {"lettercasefolded", "*.NES", false, false, true},
    {"move", nullptr, true},
    {"moveacross", nullptr, true, true},
    {"renamemove", "*_bad.*", true},
    {"renamemoveacross", "*_bad.*", true, true},
};

struct RenamePath {
  const char* name;
  const char* fail;  // the shim's rules that force it, in every run
};

const RenamePath kPaths[] = {
    {"noreplace", ""},
    {"hardlink", "renameat2:*:EINVAL"},
    {"nolinks", "renameat2:*:EINVAL;link:*:EPERM"},
};

// The shim's rules for every run of a mode on a path.
std::string rulesfor(const Mode& mode, const RenamePath& path) {
  std::string rules = path.fail;
  if (mode.folds) {
    // The call that claims the new name: the rename or the link; without
    // links, the look that finds the name free.
    const std::string claim = std::strcmp(path.name, "noreplace") == 0  ? "renameat2"
                              : std::strcmp(path.name, "hardlink") == 0 ? "link"
                                                                        : "";
    for (const char* name : {"/a.NES", "/b.NES"}) {
      rules += (rules.empty() ? "" : ";") + std::string("lstat:*:FOLD:") + name;
      if (!claim.empty()) rules += ";" + claim + ":1:EEXIST:" + name;
    }
  }
  return rules;
}

// One run's directories: t (start directory: the hash file, the log), t/roms
// (working), and the move-to directory (t/roms/out, or out under a
// directory on the other file system).
struct Fixture {
  TempDir t;
  std::unique_ptr<TempDir> other;
  std::string work, moveTo;
  std::vector<std::string> args;

  explicit Fixture(const Mode& mode) {
    work = t / "roms";
    makedir(work);
    for (const Rom& rom : roms()) writefile(work + "/" + rom.name, rom.bytes);
    writefile(t / "h.xml", "<datafile>\n<rom crc=\"" + hex8(romcrc(roms()[2])) + "\"/>\n");
    args = {"-wroms"};
    if (mode.mask) args.push_back(std::string("-r") + mode.mask);
    if (mode.move) {
      if (mode.across) {
        other = std::make_unique<TempDir>(otherfs());
        moveTo = *other / "out";
      } else {
        moveTo = work + "/out";
      }
      args.push_back("-m" + moveTo);
    }
  }
};

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string fired;  // the shim's record
};

// Sets a variable for the life of the object.
class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~Env() { ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
};

// Runs the test build in fixture f with the shim preloaded: the path's
// rules, crash (KORVATEN_CRASH_AT, none when empty), trace
// (KORVATEN_CRASH_TRACE, none when empty). The fatal signals are at their
// defaults in the program.
Outcome runprogram(const Fixture& f, const std::string& fail, const std::string& crash,
                   const std::string& trace = "") {
  const std::string fired = f.t / "fired", out = f.t / "out";
  ::unlink(fired.c_str());
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"))
    asan = std::strstr(old, asan.c_str()) ? old : std::string(old) + ":" + asan;
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  Env bin("KORVATEN_BIN", KORVATEN_HOOKS_BIN), readers("KORVATEN_READERS", "0"),
      preload("LD_PRELOAD", KORVATEN_FAULT_SHIM), rules("KORVATEN_FAIL", fail),
      log("KORVATEN_FAULT_LOG", fired), at("KORVATEN_CRASH_AT", crash),
      traced("KORVATEN_CRASH_TRACE", trace);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int pid = startkorvaten(f.t.path(), f.args, fd);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.exited = WIFEXITED(status);
  o.status = o.exited ? WEXITSTATUS(status) : -1;
  o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  o.out = readfile(out);
  o.fired = readfile(fired);
  ::unlink(out.c_str());
  ::unlink(fired.c_str());
  return o;
}

// ---- What a directory holds ----

struct Entry {
  std::string dir, name;
  struct stat st;
};

// Whether name is "<stem>.<kind>"; the stem comes back in stem.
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
Census lookat(const Fixture& f, std::vector<std::string>& problems) {
  Census c;
  std::vector<std::string> dirs = {f.work};
  if (!f.moveTo.empty()) dirs.push_back(f.moveTo);
  for (const std::string& dir : dirs) {
    for (const std::string& name : listdir(dir)) {
      const std::string path = dir + "/" + name;
      const std::string shown = (dir == f.work ? "W/" : "M/") + name;
      Entry e{dir, name, {}};
      if (::lstat(path.c_str(), &e.st) != 0) continue;
      if (path == f.moveTo) continue;
      std::string base;
      if (isromname(name)) {
        const int i = S_ISREG(e.st.st_mode) ? romof(readfile(path)) : -1;
        if (i < 0) {
          problems.push_back(
              shown + " is under a ROM name but is no whole ROM (" +
              (S_ISREG(e.st.st_mode)
                   ? std::to_string(e.st.st_size) + " bytes"
                   : std::string(S_ISDIR(e.st.st_mode) ? "a directory" : "no file")) +
              ")");
        } else {
          c.at[static_cast<std::size_t>(i)].push_back(e);
        }
      } else if (!(base = leftoverstem(name, "part")).empty()) {
        ++c.parts;
        const std::string bytes = readfile(path);
        bool prefix = false;
        for (const Rom& rom : roms())
          prefix = prefix || rom.bytes.compare(0, bytes.size(), bytes) == 0;
        if (dir != f.moveTo || !S_ISREG(e.st.st_mode) || !prefix)
          problems.push_back(shown +
                             ": a .part that is not a partial copy in the move-to directory");
      } else if (!(base = leftoverstem(name, "case")).empty()) {
        ++c.cases;
        const int i = S_ISREG(e.st.st_mode) ? romof(readfile(path)) : -1;
        if (dir != f.work || i < 0 || !isromname(base))
          problems.push_back(shown + ": a .case that is not a whole ROM in the working directory");
        else
          c.at[static_cast<std::size_t>(i)].push_back(e);
      } else if (!(base = leftoverstem(name, "resv")).empty()) {
        if (!S_ISDIR(e.st.st_mode) || !listdir(path).empty())
          problems.push_back(shown + ": a .resv that is not an empty directory");
        c.resv.insert(dir + "/" + base);
      } else {
        problems.push_back(shown + ": a leftover of no allowed kind");
      }
    }
  }
  return c;
}

// The distinct files (inodes) among a ROM's places.
std::size_t copies(const std::vector<Entry>& at) {
  std::set<std::pair<dev_t, ino_t>> files;
  for (const Entry& e : at) files.insert({e.st.st_dev, e.st.st_ino});
  return files.size();
}

// Whether a ROM's two copies are the window of a move across file systems:
// one in the working directory, one of the same name in the move-to
// directory, whose name is still reserved.
bool acrosswindow(const Fixture& f, const Census& c, const std::vector<Entry>& at) {
  if (at.size() != 2 || f.moveTo.empty() || f.other == nullptr) return false;
  const Entry& w = at[0].dir == f.work ? at[0] : at[1];
  const Entry& m = at[0].dir == f.work ? at[1] : at[0];
  if (w.dir != f.work || m.dir != f.moveTo || w.name != m.name) return false;
  return c.resv.count(f.moveTo + "/" + m.name) != 0;
}

std::string logline(const Rom& rom) {
  return "MISSING\t0x" + hex8(romcrc(rom)) + " " + rom.name + "\r\n";
}

// The checks after a run that a signal ended. withoutPart: no .part may be
// left (a caught signal removes it).
Census checkended(const Fixture& f, bool withoutPart, std::vector<std::string>& problems) {
  Census c = lookat(f, problems);
  const std::string log = readfile(f.t / "KORVATEN.LOG");
  const std::string broken = brokenlogline(log);
  if (!broken.empty()) problems.push_back("log line not whole: " + broken);
  for (std::size_t i = 0; i < roms().size(); ++i) {
    const Rom& rom = roms()[i];
    const auto& at = c.at[i];
    const std::size_t n = copies(at);
    if (n == 0) problems.push_back(rom.name + " lost");
    if (n == 2 && !acrosswindow(f, c, at))
      problems.push_back(rom.name + " twice" +
                         (f.other ? " (not the window of a move across: no .resv)" : ""));
    if (n > 2) problems.push_back(rom.name + " " + std::to_string(n) + " times");
    const bool untouched = at.size() == 1 && at[0].dir == f.work && at[0].name == rom.name;
    if (!untouched && n > 0 && log.find(logline(rom)) == std::string::npos)
      problems.push_back(rom.name + " acted on without its line in the log");
  }
  if (withoutPart && c.parts > 0) problems.push_back("a .part left after a caught signal");
  return c;
}

// A report line's count and checksum, or false.
bool parsereportline(const std::string& line, int& total, std::string& crc) {
  int k = 0, percent = 0, end = 0;
  char result[8] = "", hex[9] = "";
  if (std::sscanf(line.c_str(), "%d / %d (%d%%) - %7[A-Z]\t0x%8[0-9A-F] %n", &k, &total, &percent,
                  result, hex, &end) != 5 ||
      end == 0 || std::strlen(hex) != 8 ||
      (std::strcmp(result, "FOUND") != 0 && std::strcmp(result, "MISSING") != 0))
    return false;
  crc = hex;
  return true;
}

// The next run, as the user would start it: recovers, reports every ROM
// still in the working directory once, finishes the work.
void checknext(const Fixture& f, const std::string& rules, const Mode& mode, const Census& before,
               std::vector<std::string>& problems) {
  const Outcome o = runprogram(f, rules, "");
  if (!o.exited || o.status != 0) {
    problems.push_back(
        "next run: " +
        (o.exited ? "exit " + std::to_string(o.status) : "signal " + std::to_string(o.signal)) +
        ", console: " + o.out);
    return;
  }
  // The report: whole lines, each ROM once at most, the count right.
  std::map<std::string, int> reported;
  int lines = 0;
  std::set<int> totals;
  std::size_t at = 0;
  while (at < o.out.size()) {
    std::size_t end = o.out.find('\n', at);
    if (end == std::string::npos) end = o.out.size();
    const std::string line = o.out.substr(at, end - at);
    at = end + 1;
    int total = 0;
    std::string crc;
    if (parsereportline(line, total, crc)) {
      ++lines;
      totals.insert(total);
      ++reported[crc];
    } else if (!(line.empty() || line.rfind("Recovered: ", 0) == 0 ||
                 line == "Press any key to continue...")) {
      problems.push_back("next run: console line " + line);
    }
  }
  // Every line out of one count, which no line passes. (A file with two
  // names, one link of the other, is counted twice but reported once.)
  if (lines > 0 && (totals.size() != 1 || *totals.begin() < lines))
    problems.push_back("next run: " + std::to_string(lines) + " report lines out of " +
                       std::to_string(totals.empty() ? 0 : *totals.begin()));
  for (std::size_t i = 0; i < roms().size(); ++i) {
    const Rom& rom = roms()[i];
    const int times = reported[hex8(romcrc(rom))];
    bool inWork = false, inMove = false;
    for (const Entry& e : before.at[i]) (e.dir == f.work ? inWork : inMove) = true;
    // A ROM in both places (the window of a move across, or of a move by
    // link and unlink) may be finished before the report or when it is met.
    const bool either = inWork && inMove;
    if (times > 1 || (inWork && !either && times != 1) || (!inWork && times != 0))
      problems.push_back("next run: " + rom.name + " reported " + std::to_string(times) + " times");
  }
  const std::string broken = brokenlogline(readfile(f.t / "KORVATEN.LOG"));
  if (!broken.empty()) problems.push_back("next run: log line not whole: " + broken);
  // The end: every ROM once, by one name; the mis-matched ones disposed of;
  // nothing left over.
  std::vector<std::string> after;
  const Census c = lookat(f, after);
  for (const std::string& p : after) problems.push_back("after the next run: " + p);
  if (!c.resv.empty()) problems.push_back("after the next run: a .resv left");
  if (c.parts > 0) problems.push_back("after the next run: a .part left");
  for (std::size_t i = 0; i < roms().size(); ++i) {
    const Rom& rom = roms()[i];
    std::vector<Entry> named, cases;
    for (const Entry& e : c.at[i]) (isromname(e.name) ? named : cases).push_back(e);
    // A ".case" name that is another link of the ROM's own name (a kill
    // between the link and the unlink of the first step) is left: its
    // name X is there, and only a ".case" whose X is absent is renamed back.
    for (const Entry& k : cases)
      if (named.size() != 1 || named[0].st.st_ino != k.st.st_ino)
        problems.push_back("after the next run: " + k.name + " left");
    if (named.size() != 1) {
      problems.push_back("after the next run: " + rom.name + " under " +
                         std::to_string(named.size()) + " names");
      continue;
    }
    const Entry& e = named[0];
    const bool disposed = mode.move ? e.dir == f.moveTo : e.name != rom.name;
    if (rom.listed == disposed)
      problems.push_back("after the next run: " + rom.name + " at " + e.name +
                         (e.dir == f.work ? " in the working directory" : " in the move-to one"));
  }
}

// A reference run without a crash: every counted call, "func path".
std::vector<std::string> tracecalls(const Mode& mode, const std::string& rules) {
  Fixture f(mode);
  const std::string trace = f.t / "trace";
  const Outcome o = runprogram(f, rules, "", trace);
  EXPECT_TRUE(o.exited && o.status == 0) << o.out;
  std::vector<std::string> calls;
  const std::string text = readfile(trace);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    calls.push_back(line.substr(line.find(' ') + 1));
    at = end + 1;
  }
  return calls;
}

// Where the sweep starts: the first counted call that is of the rename
// family (renameat2, rename, link), a mkdir or rmdir, or a write to the log
// after its header (the report line a rename or move appends before it
// acts). Every call from there on is a crash point: the calls before it
// read, and change nothing a disposal has to recover from. With -m it is
// the making of the move-to directory; a few reads follow, harmless.
std::size_t sweepstart(const std::vector<std::string>& calls) {
  bool header = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    const std::string func = c.substr(0, c.find(' '));
    if (func == "renameat2" || func == "rename" || func == "link" || func == "mkdir" ||
        func == "rmdir")
      return i + 1;
    if (func == "write" && c.find("KORVATEN.LOG") != std::string::npos) {
      if (header) return i + 1;
      header = true;
    }
  }
  return calls.size() + 1;
}

std::string callat(const std::vector<std::string>& calls, long n) {
  return n >= 1 && static_cast<std::size_t>(n) <= calls.size()
             ? calls[static_cast<std::size_t>(n - 1)]
             : "(past the trace)";
}

struct Case {
  Mode mode;
  RenamePath path;
};

std::string casename(const Case& c) { return std::string(c.mode.name) + "_" + c.path.name; }

void PrintTo(const Case& c, std::ostream* os) { *os << casename(c); }

// Skips a mode the machine cannot give; true when it can.
bool available(const Mode& mode, std::string& why) {
  if (underrunner()) {
    why = "the crash sweep runs the Linux program";
    return false;
  }
  if (mode.across) {
    TempDir probe;
    if (!otherfsdiffers(probe.path())) {
      why = otherfs() + " is not another writable file system than " + probe.path() +
            " (KORVATEN_TEST_OTHER_DIR names one)";
      return false;
    }
  }
  return true;
}

// Sweeps the calls of one mode and path: at each N the first signal, and
// for each N every step m of what follows a second signal (sig2 empty: none).
void sweep(const Case& c, const std::string& sig, const std::string& sig2) {
  const auto started = std::chrono::steady_clock::now();
  const std::string rules = rulesfor(c.mode, c.path);
  const std::vector<std::string> calls = tracecalls(c.mode, rules);
  const std::size_t first = sweepstart(calls);
  int points = 0, runs = 0, failed = 0;
  long n = static_cast<long>(first);
  for (;; ++n) {
    bool reached = false;
    for (long m = 1;; ++m) {
      Fixture f(c.mode);
      std::string crash = std::to_string(n) + ":" + sig;
      if (!sig2.empty()) crash += ":" + std::to_string(m) + ":" + sig2;
      const Outcome o = runprogram(f, rules, crash);
      ++runs;
      const std::size_t at = o.fired.find("crash:");
      if (at == std::string::npos) break;  // the run ended before call n
      reached = true;
      if (m == 1) ++points;
      std::vector<std::string> problems;
      // The call the shim met is the reference run's call n.
      std::string met = o.fired.substr(at, o.fired.find('\n', at) - at);
      for (int colons = 0; colons < 3 && met.find(':') != std::string::npos; ++colons)
        met = met.substr(met.find(':') + 1);
      const std::string want = callat(calls, n);
      if (met.substr(0, met.find(' ')) != want.substr(0, want.find(' ')))
        problems.push_back("call " + std::to_string(n) + " is " + met + ", the reference run's " +
                           want);
      const bool second = o.fired.find("second:") != std::string::npos;
      if (o.exited)
        problems.push_back("exited " + std::to_string(o.status) + " after the signal");
      else if (!sig2.empty() && o.signal != SIGINT)
        problems.push_back("ended by signal " + std::to_string(o.signal) +
                           ": the second signal cut the cleanup short");
      const Census left = checkended(f, !sig2.empty(), problems);
      checknext(f, rules, c.mode, left, problems);
      if (!problems.empty()) {
        std::string text;
        for (const std::string& p : problems) text += "\n    " + p;
        // The first failure tells how to replay one by hand.
        if (failed++ == 0)
          text += "\n  replay: in a copy of the fixture, KORVATEN_READERS=0 LD_PRELOAD=" +
                  std::string(KORVATEN_FAULT_SHIM) + " KORVATEN_FAIL='" + rules +
                  "' KORVATEN_CRASH_AT=" + crash + " KORVATEN_FAULT_LOG=fired " +
                  KORVATEN_HOOKS_BIN + " " + [&] {
                    std::string a;
                    for (const std::string& arg : f.args) a += "'" + arg + "' ";
                    return a;
                  }();
        ADD_FAILURE() << casename(c) << " N=" << n << " (" << want << ")"
                      << (sig2.empty()
                              ? ""
                              : " M=" + std::to_string(m) + (second ? "" : " (no second signal)"))
                      << ":" << text;
      }
      if (sig2.empty() || !second) break;
    }
    if (!reached) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A file system that tells letter case apart renames in one step: no
  // ".case" file is made there.
  std::string note;
  if (c.mode.mask != nullptr && std::strcmp(c.mode.mask, "*.NES") == 0 && !c.mode.folds) {
    TempDir probe;
    note = ignorescase(probe.path()) ? " (the file system ignores case)"
                                     : " (the file system tells case apart: no .case step)";
  }
  std::printf(
      "crash sweep %s %s%s: %d crash points (calls %zu-%ld of %zu), %d runs, %d failed, "
      "%.1f s%s\n",
      casename(c).c_str(), sig.c_str(), sig2.empty() ? "" : ("+" + sig2).c_str(), points, first,
      n - 1, calls.size(), runs, failed, seconds, note.c_str());
  testing::Test::RecordProperty("crash_points", points);
  // The sweep reached the end of the run.
  EXPECT_GT(points, 0);
}

std::vector<Case> allcases() {
  std::vector<Case> all;
  for (const Mode& mode : kModes)
    for (const RenamePath& path : kPaths) all.push_back({mode, path});
  return all;
}

// Ctrl-C then a second signal: across file systems and the rename in place,
// with and without the flag and links.
std::vector<Case> signalcases() {
  std::vector<Case> all;
  for (const Mode& mode : kModes)
    if (std::strcmp(mode.name, "moveacross") == 0 || std::strcmp(mode.name, "rename") == 0)
      for (const RenamePath& path : kPaths)
        if (std::strcmp(path.name, "hardlink") != 0) all.push_back({mode, path});
  return all;
}

class CrashSweep : public testing::TestWithParam<Case> {};
class SignalSweep : public testing::TestWithParam<Case> {};

}  // namespace

// SIGKILL at each call: the state left is consistent and the next run
// recovers it.
TEST_P(CrashSweep, KilledAtEveryCall) {
  std::string why;
  if (!available(GetParam().mode, why)) GTEST_SKIP() << why;
  sweep(GetParam(), "KILL", "");
}

// SIGINT at each call, and SIGTERM at each step after it (the handler's
// cleanup among them): the temporary copy is gone, the log names every ROM
// acted on, the process ends by the first signal, and the next run recovers.
TEST_P(SignalSweep, CtrlCThenASecondSignal) {
  std::string why;
  if (!available(GetParam().mode, why)) GTEST_SKIP() << why;
  sweep(GetParam(), "INT", "TERM");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashSweep, testing::ValuesIn(allcases()),
                         [](const testing::TestParamInfo<Case>& c) { return casename(c.param); });
INSTANTIATE_TEST_SUITE_P(Modes, SignalSweep, testing::ValuesIn(signalcases()),
                         [](const testing::TestParamInfo<Case>& c) { return casename(c.param); });
