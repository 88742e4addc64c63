// The fault table: every failure the program can meet, provoked for real in
// the built, dynamically linked program, either by the preloaded shim
// (KORVATEN_FAIL, see shim.c) or by a real condition (a full or read-only
// mount, as root). Each row checks the console text, the exit status, the
// whole log and every file left behind.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

const std::string kHeader = "Start of a new NES ROM CRC-32 validation check.\r\n";
const std::string kPrefix = "    1 /     1 (100%) - ";
const std::string kPrompt = "Press any key to continue...\n\n";
const std::string kMoveFailed = "Could not move mis-matched .NES file.";
const std::string kLogWrite = "Could not write to log file.";
const std::string kNesOpen = "Could not open the .NES file.";
const std::string kHashAlloc = "Could not allocate enough memory to load the hash file.";

// The one ROM of every row: large enough that it cannot fit a 64 KiB mount.
const std::string& rombody() {
  static const std::string body = [] {
    std::string b(200 * 1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 251);
    return b;
  }();
  return body;
}

std::string resultline() { return "0x" + hex8(crcof(rombody())) + " a.nes\n"; }

// The hash file: 777 bytes of which one window at most is a checksum; a
// larger one is padded with hex digits, each of which ends a window.
std::string hashtext(bool found, std::size_t bytes = 777) {
  std::string text =
      "<datafile>\n<rom crc=\"" + (found ? hex8(crcof(rombody())) : "--------") + "\"/>\n";
  if (bytes <= 777) {
    text.resize(776, ' ');
  } else {
    while (text.size() < bytes - 1) text += "0123456789abcdef"[text.size() % 16];
  }
  return text + "\n";
}

// Every file and directory under root (the log excepted), by relative path:
// a file's size and checksum, or "<dir>".
using Tree = std::map<std::string, std::string>;

void walk(const std::string& root, const std::string& rel, Tree& tree) {
  for (const std::string& name : listdir(rel.empty() ? root : root + "/" + rel)) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    if (name == "KORVATEN.LOG") continue;  // checked on its own
    struct stat st;
    if (::lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      tree[path] = "<dir>";
      walk(root, path, tree);
    } else {
      std::string bytes = readfile(root + "/" + path);
      tree[path] = std::to_string(bytes.size()) + " bytes, CRC " + hex8(crcof(bytes));
    }
  }
}

Tree snapshot(const std::string& root) {
  Tree tree;
  walk(root, "", tree);
  return tree;
}

// Mounts made for a row, undone at its end.
class Mounts {
 public:
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A fresh tmpfs at path with the given options.
  bool tmpfs(const std::string& path, const std::string& options) {
    makedir(path);
    if (::mount("korvaten-faults", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return fail(path);
    points_.push_back(path);
    return true;
  }
  // path made read-only by a bind mount onto itself.
  bool readonly(const std::string& path) {
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail(path);
    points_.push_back(path);
    if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return fail(path);
    return true;
  }
  const std::string& why() const { return why_; }

 private:
  bool fail(const std::string& path) {
    why_ = "cannot mount on " + path + ": " + std::strerror(errno) +
           " (real-condition rows need root and mount)";
    return false;
  }
  std::vector<std::string> points_;
  std::string why_;
};

struct Row {
  std::string name;
  // The injected faults; empty for a real condition, which setup makes.
  std::string fail;
  std::vector<std::string> args;  // "{t}" stands for the start directory
  bool found;                     // whether the hash file lists the ROM
  std::string message;
  std::string console;  // what the console shows before "Error: "
  std::string log;      // the log before the error text (header included)
  bool logGetsError = true;
  bool logExists = true;
  // What the run changes in the file tree; nothing by default.
  std::function<void(Tree&)> change = nullptr;
  // Extra set-up: real conditions. Returns false (with Mounts::why) to skip.
  std::function<bool(const std::string& t, Mounts&)> setup = nullptr;
  std::string runIn;            // where the program starts, relative to t; t itself when empty
  std::size_t hashBytes = 777;  // more: the hash file is padded with hex digits
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void madeout(Tree& tree) { tree["roms/out"] = "<dir>"; }

void renamed(Tree& tree) {
  tree["roms/a_bad.nes"] = tree["roms/a.nes"];
  tree.erase("roms/a.nes");
}

std::vector<Row> rows() {
  const std::string line = kPrefix + "MISSING\t" + resultline();
  const std::string foundLine = kPrefix + "FOUND\t" + resultline();
  const std::string H = kHeader;
  // clang-format off
  std::vector<Row> r = {
      // The log (run steps 2, 12d, 12f, 12g, 13, 15, 16).
      {"LogOpen", "open:1:EACCES:KORVATEN.LOG", {}, true, "Could not open the log file.", "", "",
       false, false},
      {"LogWriteHeader", "write:1:ENOSPC:KORVATEN.LOG", {}, true, kLogWrite, "", ""},
      {"LogWritePrefix", "write:2:ENOSPC:KORVATEN.LOG", {}, true, kLogWrite, kPrefix, H},
      {"LogWriteFound", "write:3:EIO:KORVATEN.LOG", {}, true, kLogWrite, kPrefix + "FOUND\t",
       H + kPrefix},
      {"LogWriteMissing", "write:3:EIO:KORVATEN.LOG", {}, false, kLogWrite,
       kPrefix + "MISSING\t", H + kPrefix},
      {"LogWriteResultLine", "write:4:ENOSPC:KORVATEN.LOG", {}, true, kLogWrite, foundLine,
       H + kPrefix + "FOUND\t"},
      {"LogWriteEndOfReport", "write:5:ENOSPC:KORVATEN.LOG", {}, true, kLogWrite,
       foundLine + "\n", H + crlf(foundLine)},
      {"LogWriteClosingLines", "write:6:EDQUOT:KORVATEN.LOG", {}, true, kLogWrite,
       foundLine + "\n", H + crlf(foundLine + "\n")},
      {"LogClose", "close:1:EIO:KORVATEN.LOG", {}, true, "Could not close the log file.",
       foundLine + "\n", H + crlf(foundLine + "\n\n\n"), false},
      // Set-up (run steps 3 to 6).
      {"GetcwdStart", "getcwd:1:ENAMETOOLONG", {}, true,
       "Could not get the current working directory.", "", H},
      {"ChdirWork", "chdir:1:EACCES", {}, true, "Could not change to the working directory.", "",
       H},
      {"GetcwdWork", "getcwd:2:ERANGE", {}, true, "Could not get the working directory.", "", H},
      {"MkdirMoveTo", "mkdir:1:EACCES", {"-mout"}, true, "Could not create the move-to directory.",
       "", H},
      {"ChdirMoveTo", "chdir:2:EACCES", {"-mout"}, true, "Could not create the move-to directory.",
       "", H, true, true, madeout},
      {"GetcwdMoveTo", "getcwd:3:ERANGE", {"-mout"}, true, "Could not get the move-to directory.",
       "", H, true, true, madeout},
      // The hash list.
      {"HashDirClose", "closedir:1:EIO", {}, true, "Could not close the hash directory.", "", H},
      {"HashFileDirectory", "chdir:2:ENOENT", {"-f{t}/h.xml"}, true,
       "Could not find the hash file directory.", "", H},
      {"HashOpen", "open:1:EACCES:/h.xml", {}, true, "Could not open the hash file.", "", H},
      {"HashOpenTypeCheck", "fstat:1:EIO:/h.xml", {}, true, "Could not open the hash file.", "", H},
      {"HashSize", "fstat:2:EIO:/h.xml", {}, true, kHashAlloc, "", H},
      {"HashAllocate", "malloc:1:ENOMEM:=262148", {}, true, kHashAlloc, "", H},
      // The index of a few windows: the windows, the offsets (above), the slots.
      {"HashWindows", "realloc:1:ENOMEM:=16384", {}, true, kHashAlloc, "", H},
      {"HashSlots", "calloc:1:ENOMEM:=2", {}, true, kHashAlloc, "", H},
      {"HashRead", "read:1:EIO:/h.xml", {}, true, "Could not read the hash file.", "", H},
      {"HashClose", "close:1:EIO:/h.xml", {}, true, "Could not close the hash file.", "", H},
      // The working directory's enumeration (run steps 8, 14).
      {"WorkDirOpen", "opendir:1:EACCES:/roms/", {}, true, "Could not open the working directory.",
       "", H},
      {"WorkDirClose", "closedir:2:EIO", {}, true, "Could not close the working directory.",
       foundLine + "\n", H + crlf(foundLine + "\n")},
      // The ROM file.
      {"RomOpen", "open:1:EACCES:/roms/a.nes", {}, true, kNesOpen, "", H},
      {"RomOpenTypeCheck", "fstat:1:EIO:/roms/a.nes", {}, true, kNesOpen, "", H},
      {"RomFirstRead", "read:1:EIO:/roms/a.nes", {}, true, "Could not strip off the iNES header.",
       "", H},
      {"RomLaterRead", "read:2:EIO:/roms/a.nes", {}, true, "Could not read the .NES file.", "", H},
      {"RomClose", "close:1:EIO:/roms/a.nes", {}, true, "Could not close the .NES file.", "", H},
      // Mis-match disposal: the rename in place and the move.
      {"RenameInPlace", "renameat2:1:EACCES", {"-r*_bad.*"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t"},
      {"Move", "renameat2:1:EACCES", {"-mout"}, false, kMoveFailed, kPrefix + "MISSING\t",
       H + kPrefix + "MISSING\t", true, true, madeout},
      {"MoveAfterRename", "renameat2:2:EACCES", {"-r*_bad.*", "-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true,
       [](Tree& t) { madeout(t), renamed(t); }},
      // Without RENAME_NOREPLACE: a hard link, then the old name goes.
      {"LinkFallbackLink", "renameat2:1:EINVAL;link:1:EIO", {"-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"LinkFallbackUnlink", "renameat2:1:EINVAL;unlink:1:EACCES:/roms/a.nes", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      // Across file systems: every step of the copy.
      {"CopyCreateTarget", "renameat2:1:EXDEV;open:1:ENOSPC:.part", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyOpenSource", "renameat2:1:EXDEV;open:2:EIO:/roms/a.nes", {"-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyRead", "renameat2:1:EXDEV;read:3:EIO:/roms/a.nes", {"-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyLaterRead", "renameat2:1:EXDEV;read:4:EIO:/roms/a.nes", {"-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyWrite", "renameat2:1:EXDEV;write:1:ENOSPC:.part", {"-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopySizeCheck", "renameat2:1:EXDEV;fstat:3:EIO:/roms/a.nes", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyFlush", "renameat2:1:EXDEV;fsync:1:EIO:.part", {"-mout"}, false, kMoveFailed,
       kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyCloseTarget", "renameat2:1:EXDEV;close:1:EIO:.part", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      // The commit: the final name, the flushed directory, the source removed.
      {"CopyFinalName", "renameat2:1:EXDEV;renameat2:1:EACCES:.part", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyFlushDirectory", "renameat2:1:EXDEV;fsync:1:EIO:/out/", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyRemoveSource", "renameat2:1:EXDEV;unlink:1:EACCES:/roms/a.nes", {"-mout"}, false,
       kMoveFailed, kPrefix + "MISSING\t", H + kPrefix + "MISSING\t", true, true, madeout},
      {"CopyAfterRename", "renameat2:2:EXDEV;write:1:ENOSPC:.part",
       {"-r*_bad.*", "-mout"}, false, kMoveFailed, kPrefix + "MISSING\t",
       H + kPrefix + "MISSING\t", true, true, [](Tree& t) { madeout(t), renamed(t); }},
  };
  // clang-format on

  // The windows outgrow their first block: 1 MiB read, then 512 KiB more,
  // every byte a window.
  Row grow{"HashWindowsGrow", "realloc:1:ENOMEM:=8388616", {}, true, kHashAlloc, "", H};
  grow.hashBytes = 3 << 19;
  r.push_back(grow);

  // The index of more windows, built through counts of every group: 8 KiB,
  // 8152 windows. The offsets, the group flags and counts, the slots.
  for (Row many :
       std::vector<Row>{{"HashManyOffsets", "malloc:1:ENOMEM:=262148", {}, true, kHashAlloc, "", H},
                        {"HashDenseFlags", "calloc:1:ENOMEM:=65536", {}, true, kHashAlloc, "", H},
                        {"HashGroupCounts", "calloc:1:ENOMEM:=262144", {}, true, kHashAlloc, "", H},
                        {"HashManySlots", "calloc:1:ENOMEM:=16304", {}, true, kHashAlloc, "", H}}) {
    many.hashBytes = 1 << 13;
    r.push_back(many);
  }

  // Real conditions.
  Row full{
      "RealFullTargetFileSystem", "", {"-m{t}/small"}, false, kMoveFailed, kPrefix + "MISSING\t",
      H + kPrefix + "MISSING\t"};
  full.setup = [](const std::string& t, Mounts& m) { return m.tmpfs(t + "/small", "size=64k"); };
  r.push_back(full);

  Row inodes{
      "RealTargetOutOfInodes",  "", {"-m{t}/small"}, false, kMoveFailed, kPrefix + "MISSING\t",
      H + kPrefix + "MISSING\t"};
  inodes.setup = [](const std::string& t, Mounts& m) {
    if (!m.tmpfs(t + "/small", "size=1m,nr_inodes=2")) return false;
    writefile(t + "/small/filler", "x");  // the last free inode
    return true;
  };
  r.push_back(inodes);

  Row roRename{
      "RealReadOnlyRename",     "", {"-r*_bad.*"}, false, kMoveFailed, kPrefix + "MISSING\t",
      H + kPrefix + "MISSING\t"};
  roRename.setup = [](const std::string& t, Mounts& m) { return m.readonly(t + "/roms"); };
  r.push_back(roRename);

  Row roMkdir{
      "RealReadOnlyMoveTo", "", {"-mout"}, false, "Could not create the move-to directory.", "", H};
  roMkdir.setup = roRename.setup;
  r.push_back(roMkdir);

  Row roLog{"RealReadOnlyStartDirectory",
            "",
            {},
            true,
            "Could not open the log file.",
            "",
            "",
            false,
            false};
  roLog.setup = [](const std::string& t, Mounts& m) { return m.readonly(t); };
  r.push_back(roLog);

  // The log on a file system that the header fills exactly: the next write,
  // the progress prefix, finds no room, and neither does the error text.
  const std::size_t fill = 8192 - kHeader.size();
  Row fullLog{"RealLogFillsUp", "",      {"-w{t}/roms", "-f{t}/h.xml"}, true,
              kLogWrite,        kPrefix, std::string(fill, 'L') + H,    false};
  fullLog.runIn = "start";
  fullLog.setup = [fill](const std::string& t, Mounts& m) {
    if (!m.tmpfs(t + "/start", "size=8k")) return false;
    writefile(t + "/start/KORVATEN.LOG", std::string(fill, 'L'));
    return true;
  };
  fullLog.change = [](Tree& tree) { tree["start"] = "<dir>"; };
  r.push_back(fullLog);
  return r;
}

bool strict() {
  const char* s = std::getenv("KORVATEN_FAULTS_STRICT");
  return s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0;
}

// Runs the program with the shim preloaded and the faults armed; the shim's
// record of what it injected comes back in fired.
RunResult runwithfaults(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& fail, const std::string& faultLog) {
  if (!fail.empty()) {
    ::setenv("LD_PRELOAD", KORVATEN_FAULT_SHIM, 1);
    ::setenv("KORVATEN_FAIL", fail.c_str(), 1);
    ::setenv("KORVATEN_FAULT_LOG", faultLog.c_str(), 1);
    // A sanitized program wants its runtime first; the shim forwards to it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  RunResult r = runkorvaten(dir, args);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("KORVATEN_FAIL");
  ::unsetenv("KORVATEN_FAULT_LOG");
  return r;
}

class Faults : public testing::TestWithParam<Row> {};

}  // namespace

TEST_P(Faults, EndsTheRunWithItsMessageAndLosesNothing) {
  const Row& row = GetParam();
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  TempDir t;
  makedir(t / "roms");
  writefile(t / "roms/a.nes", rombytes(rombody()));
  writefile(t / "h.xml", hashtext(row.found, row.hashBytes));
  Mounts mounts;
  if (row.setup && !row.setup(t.path(), mounts)) {
    if (strict()) FAIL() << mounts.why();
    GTEST_SKIP() << mounts.why();
  }
  const Tree before = snapshot(t.path());

  std::vector<std::string> args = {"-wroms"};
  for (std::string a : row.args) {
    if (a.rfind("-w", 0) == 0) args.clear();
    for (std::size_t at; (at = a.find("{t}")) != std::string::npos;) a.replace(at, 3, t.path());
    args.push_back(a);
  }
  const std::string faultLog = t / "faults.fired";
  const std::string start = row.runIn.empty() ? t.path() : t / row.runIn;
  RunResult r = runwithfaults(start, args, row.fail, faultLog);

  // The faults really happened, each once.
  if (!row.fail.empty()) {
    std::size_t armed =
        1 + static_cast<std::size_t>(std::count(row.fail.begin(), row.fail.end(), ';'));
    std::string fired = readfile(faultLog);
    EXPECT_EQ(static_cast<std::size_t>(std::count(fired.begin(), fired.end(), '\n')), armed)
        << "fired: " << fired;
    ::unlink(faultLog.c_str());
  }

  const std::string errorText = "Error: " + row.message + "\n\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, row.console + errorText + kPrompt);

  const std::string logPath = start + "/KORVATEN.LOG";
  if (row.logExists) {
    EXPECT_EQ(readfile(logPath), row.log + (row.logGetsError ? crlf(errorText) : ""));
  } else {
    EXPECT_FALSE(exists(logPath));
  }

  Tree expected = before;
  if (row.change) row.change(expected);
  EXPECT_EQ(snapshot(t.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

// A ROM that changes while it is read: no crash, no failure, and the
// checksum is that of the bytes actually read.
TEST(FaultsChangingRom, ChecksumIsOfWhatWasRead) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  const std::string body(3 * 1024 * 1024, 'r');
  const std::size_t half = 16 + body.size() / 2;
  struct Case {
    const char* what;
    std::string fail;
    std::string read;  // the bytes after the header that were read
  } cases[] = {
      {"shrinks", "read:2:SHRINK=" + std::to_string(half) + ":/a.nes", body.substr(0, half - 16)},
      {"grows", "read:2:GROW=5000:/a.nes", body + std::string(5000, 'G')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "a.nes", rombytes(body));
    writefile(t / "h.xml", "x");
    RunResult r = runwithfaults(t.path(), {}, c.fail, t / "fired");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kPrefix + "MISSING\t0x" + hex8(crcof(c.read)) + " a.nes\n\n" + kPrompt);
    EXPECT_EQ(readfile(t / "fired").empty(), false);
  }
}

// With reader threads (the test build of the program, KORVATEN_READERS): a
// fault in one ROM file among many, keyed by its path, ends the run only
// when the run reaches that file. One reader, and more readers than cores.
TEST(FaultsWithReaders, FailureWaitsForItsTurn) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  const struct {
    const char* fail;
    const char* message;
  } cases[] = {
      {"open:1:EACCES:/roms/m.nes", "Could not open the .NES file."},
      {"fstat:1:EIO:/roms/m.nes", "Could not open the .NES file."},
      {"read:1:EIO:/roms/m.nes", "Could not strip off the iNES header."},
      {"read:2:EIO:/roms/m.nes", "Could not read the .NES file."},
      {"close:1:EIO:/roms/m.nes", "Could not close the .NES file."},
  };
  for (const char* readers : {"1", "4"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.fail) + ", readers " + readers);
      TempDir t;
      writemanyroms(t, 40);
      writefile(t / "roms/m.nes", rombytes(rombody()));
      writefile(t / "h.xml", "x");
      ::setenv("KORVATEN_BIN", KORVATEN_HOOKS_BIN, 1);
      ::setenv("KORVATEN_READERS", readers, 1);
      RunResult r = runwithfaults(t.path(), {"-wroms", "-r*_bad.*"}, c.fail, t / "fired");
      ::unsetenv("KORVATEN_BIN");
      ::unsetenv("KORVATEN_READERS");
      const std::string fired = readfile(t / "fired");
      EXPECT_EQ(std::count(fired.begin(), fired.end(), '\n'), 1) << fired;
      expectendedinturn(t, r, 40, c.message);
    }
  }
}

// A log that is a FIFO whose reader goes away before the first log line:
// the write fails, and the run ends with the log message, not by SIGPIPE.
TEST(FaultsLogReaderGone, EndsWithTheLogMessage) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  TempDir t;
  makedir(t / "roms");
  writefile(t / "roms/a.nes", rombytes(rombody()));
  writefile(t / "h.xml", hashtext(true));
  ASSERT_EQ(::mkfifo((t / "KORVATEN.LOG").c_str(), 0644), 0);
  RunResult r = runwithfaults(t.path(), {"-wroms"}, "open:1:READER:KORVATEN.LOG", t / "fired");
  EXPECT_EQ(readfile(t / "fired"), "open:1:KORVATEN.LOG\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: " + kLogWrite + "\n\n" + kPrompt);
  EXPECT_EQ(readfile(t / "roms/a.nes"), rombytes(rombody()));
}
