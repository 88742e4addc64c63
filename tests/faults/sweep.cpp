// What the crash sweep and the overlap sweep share (sweep.h).
#include "tests/faults/sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace sweeps {

// Builds a directory of three synthetic ROMs, runs the program on it under a preloaded fault shim,
// and judges what the run leaves behind. A Mode shapes a Fixture, startprogram and waitprogram
// turn that into an Outcome, and lookat sorts the files on disk into a Census by their content.
// checklog holds a Census against the log. checknext runs the program again, so the Census it is
// given must be taken first. tracecalls numbers the calls of an uncrashed run, and checkmet uses
// those numbers to confirm where a crash fell. The checks append to a list of problems instead of
// stopping at the first.
const std::vector<Rom>& roms() {
  static const std::vector<Rom> all = [] {
    std::vector<Rom> r;
    const char* names[] = {"a.nes", "b.nes", "c.nes"};
    for (std::size_t i = 0; i < 3; ++i) {
      std::string body(3000 + 100 * i, '\0');
      // The multiplier, the offset and the length all depend on i (3000, 3100 and 3200 bytes), so
      // no two bodies are equal and romof can tell the ROMs apart by content alone.
      for (std::size_t k = 0; k < body.size(); ++k)
        body[k] = static_cast<char>(k * (7 + 2 * i) + k / 13 + i);
      r.push_back({names[i], rombytes(body), i == 2});
    }
    return r;
  }();
  return all;
}

// The checksum leaves out the first 16 bytes, so it covers the body and not what rombytes puts
// before it.
std::uint32_t romcrc(const Rom& rom) { return crcof(rom.bytes.substr(16)); }

// Looks at no more than three characters after the last dot, in any letter case: "a.NES" and
// "a.nesx" both pass, "a.ne" and "nes" do not.
bool isromname(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name == "." || name == "..") return false;
  std::string ext = name.substr(dot + 1, 3);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "nes";
}

// Compares whole contents, so a cut-off copy gives -1 just as a foreign file does. The index is
// the one roms() and Census::at share.
int romof(const std::string& bytes) {
  for (std::size_t i = 0; i < roms().size(); ++i)
    if (roms()[i].bytes == bytes) return static_cast<int>(i);
  return -1;
}

namespace {

// The flags after the mask are move, across and folds, in that order. A null mask means that no -r
// argument is passed.
const Mode kModes[] = {
    {"rename", "*_bad.*"},
    {"lettercase", "*.NES"},
    {"lettercasefolded", "*.NES", false, false, true},
    {"move", nullptr, true},
    {"moveacross", nullptr, true, true},
    {"renamemove", "*_bad.*", true},
    {"renamemoveacross", "*_bad.*", true, true},
};

// The shim answers a refused renameat2 onto a name that is there with
// EEXIST, as the kernel does (shim.c).
const RenamePath kPaths[] = {
    {"noreplace", ""},
    {"hardlink", "renameat2:*:EINVAL"},
    {"nolinks", "renameat2:*:EINVAL;link:*:EPERM"},
};

// Sets a variable for the life of the object.
class Env {
 public:
  // Keeps the pointer, not a copy of the name, so the name must outlive the object; the uses here
  // pass literals.
  Env(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  // Removes the variable and does not bring back an earlier value, so this suits only variables
  // that the test process does not need itself.
  ~Env() { ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
};

}  // namespace

// Each mode with each rename path: 7 modes by 3 paths make 21 cases, the paths varying fastest.
std::vector<Case> allcases() {
  std::vector<Case> all;
  for (const Mode& mode : kModes)
    for (const RenamePath& path : kPaths) all.push_back({mode, path});
  return all;
}

// Joins the two names, as in "move_hardlink".
std::string casename(const Case& c) { return std::string(c.mode.name) + "_" + c.path.name; }

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << casename(c); }

// Starts from the path's own failures and adds the folding rules after semicolons. Folded
// "hardlink" gives "renameat2:*:EINVAL;lstat:*:FOLD:/a.NES;lstat:*:FOLD:/b.NES".
std::string rulesfor(const Mode& mode, const RenamePath& path) {
  std::string rules = path.fail;
  if (mode.folds) {
    // The look that finds the name in the other case, and where the rename
    // takes RENAME_NOREPLACE, the rename that claims it: the file system
    // finds the name taken. Where it does not take the flag, the shim's
    // refused renameat2 finds the name through the look, as the kernel does.
    const bool claim = std::strcmp(path.name, "noreplace") == 0;
    // Only a and b need rules: c.nes is the listed ROM, which is expected to keep its name.
    for (const char* name : {"/a.NES", "/b.NES"}) {
      rules += (rules.empty() ? "" : ";") + std::string("lstat:*:FOLD:") + name;
      if (claim) rules += std::string(";renameat2:1:EEXIST:") + name;
    }
  }
  return rules;
}

// Fills in why only when it returns false, so that a caller can give the reason for a skip.
bool available(const Mode& mode, std::string& why) {
  if (underrunner()) {
    why = "the sweeps run the Linux program";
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

// Only the third ROM's checksum goes into h.xml, so a.nes and b.nes are the mis-matched ones to be
// renamed or moved, and c.nes must stay as it is.
Fixture::Fixture(const Mode& mode) {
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
      // Here the move-to directory lies inside the working one, so a listing of the working
      // directory can show it as an entry; lookat passes over it.
      moveTo = work + "/out";
    }
    args.push_back("-m" + moveTo);
  }
}

// Returns without waiting. The tag goes into the names of the output and fault log files, so
// programs that overlap in one fixture need different tags, and waitprogram must get the same one.
int startprogram(const Fixture& f, const std::vector<std::string>& args, const std::string& fail,
                 const std::string& crash, const std::string& tag, const std::string& trace) {
  const std::string fired = f.t / ("fired" + tag), out = f.t / ("out" + tag);
  ::unlink(fired.c_str());
  // AddressSanitizer's runtime refuses to start when another library is loaded before it, as a
  // preloaded shim is. The option is added to those already set, and only if absent, so repeated
  // calls do not lengthen the variable.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"))
    asan = std::strstr(old, asan.c_str()) ? old : std::string(old) + ":" + asan;
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  // These last until the function returns, so they are in place when startkorvaten runs and gone
  // again for the code after it.
  Env bin("KORVATEN_BIN", KORVATEN_HOOKS_BIN), readers("KORVATEN_READERS", "0"),
      preload("LD_PRELOAD", KORVATEN_FAULT_SHIM), rules("KORVATEN_FAIL", fail),
      log("KORVATEN_FAULT_LOG", fired), at("KORVATEN_CRASH_AT", crash),
      traced("KORVATEN_CRASH_TRACE", trace);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int pid = startkorvaten(f.t.path(), args, fd);
  ::close(fd);
  return pid;
}

// With seconds at zero or below this blocks until the program ends. Otherwise it polls, and kills
// the program once the time is up. Both files are read before they are removed, so a tag can be
// used again afterwards.
Outcome waitprogram(const Fixture& f, int pid, const std::string& tag, double seconds) {
  const std::string fired = f.t / ("fired" + tag), out = f.t / ("out" + tag);
  Outcome o;
  int status = 0;
  if (seconds <= 0) {
    ::waitpid(pid, &status, 0);
  } else {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        o.hung = true;
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // After a timeout the status describes the SIGKILL sent from here, so a hung run reports neither
  // an exit nor a signal: status -1, signal 0.
  o.exited = !o.hung && WIFEXITED(status);
  o.status = o.exited ? WEXITSTATUS(status) : -1;
  o.signal = !o.hung && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  o.out = readfile(out);
  o.fired = readfile(fired);
  ::unlink(out.c_str());
  ::unlink(fired.c_str());
  return o;
}

// Uses the empty tag, so two of these must not overlap in one fixture.
Outcome runprogram(const Fixture& f, const std::string& fail, const std::string& crash,
                   const std::string& trace) {
  return waitprogram(f, startprogram(f, f.args, fail, crash, "", trace));
}

// Takes the first "crash:" entry up to the end of its line and strips three colon-ended fields:
// "crash:x:y:rename a b" becomes "rename a b". Colons later in the call survive. Gives an empty
// string when no crash was logged.
std::string metcall(const std::string& fired) {
  const std::size_t at = fired.find("crash:");
  if (at == std::string::npos) return "";
  std::string met = fired.substr(at, fired.find('\n', at) - at);
  for (int colons = 0; colons < 3 && met.find(':') != std::string::npos; ++colons)
    met = met.substr(met.find(':') + 1);
  return met;
}

std::string replaycommand(const Fixture& f, const std::string& rules, const std::string& crash) {
  std::string a;
  // The quotes keep a shell from expanding masks such as *_bad.* when the command is pasted.
  for (const std::string& arg : f.args) a += "'" + arg + "' ";
  return "in a copy of the fixture, KORVATEN_READERS=0 LD_PRELOAD=" +
         std::string(KORVATEN_FAULT_SHIM) + " KORVATEN_FAIL='" + rules +
         "' KORVATEN_CRASH_AT=" + crash + " KORVATEN_FAULT_LOG=fired " + KORVATEN_HOOKS_BIN + " " +
         a;
}

// Each try overwrites base, so it holds the stem of the kind returned, or is empty when the name
// is of no kind.
std::string leftoverkind(const std::string& name, std::string& base) {
  for (const char* kind : {"part", "case", "resv"})
    if (!(base = leftoverstem(name, kind)).empty()) return kind;
  return "";
}

// Sorts each name by form first and content second. Intact ROMs go into c.at under the index of
// their content, whatever they are called; what no step of the program may leave goes into
// problems.
Census lookat(const Fixture& f, std::vector<std::string>& problems) {
  Census c;
  std::vector<std::string> dirs = {f.work};
  if (!f.moveTo.empty()) dirs.push_back(f.moveTo);
  for (const std::string& dir : dirs) {
    for (const std::string& name : listdir(dir)) {
      const std::string path = dir + "/" + name;
      const std::string shown = (dir == f.work ? "W/" : "M/") + name;
      Entry e{dir, name, {}};
      // A name can vanish between the listing and this look while a program is still running; that
      // is no problem.
      if (::lstat(path.c_str(), &e.st) != 0) continue;
      if (path == f.moveTo) continue;
      std::string base;
      const std::string kind = isromname(name) ? "" : leftoverkind(name, base);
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
      } else if (kind == "part") {
        ++c.parts;
        const std::string bytes = readfile(path);
        bool prefix = false;
        // An empty file and a complete copy both count as a prefix. A file longer than the ROM
        // does not, since compare then sees unequal lengths.
        for (const Rom& rom : roms())
          prefix = prefix || rom.bytes.compare(0, bytes.size(), bytes) == 0;
        if (dir != f.moveTo || !S_ISREG(e.st.st_mode) || !prefix)
          problems.push_back(shown +
                             ": a .part that is not a partial copy in the move-to directory");
      } else if (kind == "case") {
        // A .case file is a whole ROM under an in-between name, so it is entered in c.at too and
        // the ROM does not count as lost.
        ++c.cases;
        const int i = S_ISREG(e.st.st_mode) ? romof(readfile(path)) : -1;
        if (dir != f.work || i < 0 || !isromname(base))
          problems.push_back(shown + ": a .case that is not a whole ROM in the working directory");
        else
          c.at[static_cast<std::size_t>(i)].push_back(e);
      } else if (kind == "resv") {
        if (!S_ISREG(e.st.st_mode) || e.st.st_size != 0)
          problems.push_back(shown + ": a .resv that is not an empty file");
        // Records the path being reserved, without the leftover's own ending, and does so even
        // when the file was reported just above.
        c.resv.insert(dir + "/" + base);
      } else {
        problems.push_back(shown + ": a leftover of no allowed kind");
      }
    }
  }
  return c;
}

// Counts files, not names: a.nes and a_bad.nes as hard links of one inode are two entries but one
// copy.
std::size_t copies(const std::vector<Entry>& at) {
  std::set<std::pair<dev_t, ino_t>> files;
  for (const Entry& e : at) files.insert({e.st.st_dev, e.st.st_ino});
  return files.size();
}

std::string logline(const Rom& rom) {
  return "MISSING\t0x" + hex8(romcrc(rom)) + " " + rom.name + "\r\n";
}

// The log line has to be written before the ROM is touched, so a run killed at any point must show
// the line for each ROM that is no longer just as the fixture made it.
void checklog(const Fixture& f, const Census& c, std::vector<std::string>& problems) {
  const std::string log = readfile(f.t / "KORVATEN.LOG");
  const std::string broken = brokenlogline(log);
  if (!broken.empty()) problems.push_back("log line not whole: " + broken);
  for (std::size_t i = 0; i < roms().size(); ++i) {
    const Rom& rom = roms()[i];
    const auto& at = c.at[i];
    // Two entries also count as touched, which takes in the moment when a ROM has both its old and
    // its new name. A ROM found nowhere is passed over here.
    const bool untouched = at.size() == 1 && at[0].dir == f.work && at[0].name == rom.name;
    if (!untouched && !at.empty() && log.find(logline(rom)) == std::string::npos)
      problems.push_back(rom.name + " acted on without its line in the log");
  }
}

namespace {

// A report line's count and checksum, or false.
bool parsereportline(const std::string& line, int& total, std::string& crc) {
  int k = 0, percent = 0, end = 0;
  char result[8] = "", hex[9] = "";
  // The widths match the buffers: "MISSING" just fills result with its end mark. %n is not counted
  // in the 5. "1 / 3 (33%) - MISSING", a tab and "0x0A1B2C3D a.nes" give total 3 and crc 0A1B2C3D.
  if (std::sscanf(line.c_str(), "%d / %d (%d%%) - %7[A-Z]\t0x%8[0-9A-F] %n", &k, &total, &percent,
                  result, hex, &end) != 5 ||
      end == 0 || std::strlen(hex) != 8 ||
      (std::strcmp(result, "FOUND") != 0 && std::strcmp(result, "MISSING") != 0))
    return false;
  crc = hex;
  return true;
}

}  // namespace

// Runs the program once more with the same failure rules but no crash point, and checks that it
// repairs what before describes: first the exit, then the report, the log and the final state of
// the directories.
void checknext(const Fixture& f, const std::string& rules, const Mode& mode, const Census& before,
               std::vector<std::string>& problems) {
  const Outcome o = runprogram(f, rules, "");
  if (!o.exited || o.status != 0) {
    problems.push_back(
        "next run: " +
        (o.exited ? "exit " + std::to_string(o.status) : "signal " + std::to_string(o.signal)) +
        ", console: " + o.out);
    // After a failed run the report and the directories would only yield follow-on problems.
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
    // Indexing the map gives 0 for a ROM that no line named.
    const int times = reported[hex8(romcrc(rom))];
    bool inWork = false, inMove = false;
    // The conditional picks which flag to set. A .case entry counts as being in the working
    // directory.
    for (const Entry& e : before.at[i]) (e.dir == f.work ? inWork : inMove) = true;
    // A ROM in both places (the window of a move across, or of a move by
    // link and unlink) may be finished before the report or when it is met.
    const bool either = inWork && inMove;
    // Only in the working directory: exactly one line. Only in the move-to one: none. In both:
    // none or one.
    if (times > 1 || (inWork && !either && times != 1) || (!inWork && times != 0))
      problems.push_back("next run: " + rom.name + " reported " + std::to_string(times) + " times");
  }
  const std::string broken = brokenlogline(readfile(f.t / "KORVATEN.LOG"));
  if (!broken.empty()) problems.push_back("next run: log line not whole: " + broken);
  // The end: every ROM once, by one name; the mis-matched ones disposed of;
  // nothing left over.
  std::vector<std::string> after;
  // Goes into a list of its own so that each problem can be marked as found after the next run.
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
      // The checks below need the one name, named[0].
      continue;
    }
    const Entry& e = named[0];
    // In a move the directory decides, even when a mask renames as well; without one, a changed
    // name does.
    const bool disposed = mode.move ? e.dir == f.moveTo : e.name != rom.name;
    // Equal means wrong: a listed ROM that was disposed of, or an unlisted one that was not.
    if (rom.listed == disposed)
      problems.push_back("after the next run: " + rom.name + " at " + e.name +
                         (e.dir == f.work ? " in the working directory" : " in the move-to one"));
  }
}

// Makes the reference for a mode and its rules in a fixture of its own, by a full run without a
// crash. The first call ends up at index 0.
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
    // Drops the text up to the first space. Without a space, npos + 1 wraps to 0 and the line is
    // kept whole.
    calls.push_back(line.substr(line.find(' ') + 1));
    at = end + 1;
  }
  return calls;
}

// n counts from 1, so call 1 is calls[0]; zero, negative and too large numbers give the
// placeholder.
std::string callat(const std::vector<std::string>& calls, long n) {
  return n >= 1 && static_cast<std::size_t>(n) <= calls.size()
             ? calls[static_cast<std::size_t>(n - 1)]
             : "(past the trace)";
}

// Compares only up to the first space, because the arguments can hold paths and each fixture has
// its own temporary directory. A crash that never fired gives an empty name, which does not match
// and is reported.
void checkmet(const Outcome& o, const std::vector<std::string>& calls, long n,
              std::vector<std::string>& problems) {
  const std::string met = metcall(o.fired), want = callat(calls, n);
  if (met.substr(0, met.find(' ')) != want.substr(0, want.find(' ')))
    problems.push_back("call " + std::to_string(n) + " is " + met + ", the reference run's " +
                       want);
}

}  // namespace sweeps
