// The fault table: every failure the program can meet, provoked for real in
// the built, dynamically linked program, either by the preloaded shim
// (KORVATEN_FAIL, see shim.c) or by a real condition (a full or read-only
// mount, as root). Each row checks the console text, the exit status, the
// whole log and every file left behind.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

const std::string kPrefix = "    1 /     1 (100%) - ";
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
  bool found = true;              // whether the hash file lists the ROM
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

void madeoutrenamed(Tree& tree) {
  madeout(tree);
  renamed(tree);
}

// A row of the disposal of the one ROM, listed nowhere: the report gets as
// far as "MISSING", then the rename or move fails. By default a move to
// roms/out, which the run creates first.
Row moverow(const std::string& name, const std::string& fail,
            std::vector<std::string> args = {"-mout"},
            std::function<void(Tree&)> change = madeout) {
  return {.name = name,
          .fail = fail,
          .args = std::move(args),
          .found = false,
          .message = kMoveFailed,
          .console = kPrefix + "MISSING\t",
          .log = kHeader + kPrefix + "MISSING\t",
          .change = std::move(change)};
}

std::vector<Row> rows() {
  const std::string foundLine = kPrefix + "FOUND\t" + resultline();
  const std::string H = kHeader;
  const std::vector<std::string> renameArgs = {"-r*_bad.*"};
  const std::vector<std::string> renameMoveArgs = {"-r*_bad.*", "-mout"};
  // clang-format off
  std::vector<Row> r = {
      // The log: the header, each report line, the end of the report, the
      // closing lines, the close (run steps 2, 12d-g, 13, 15, 16).
      {.name = "LogOpen", .fail = "open:1:EACCES:KORVATEN.LOG",
       .message = "Could not open the log file.", .logGetsError = false, .logExists = false},
      {.name = "LogWriteHeader", .fail = "write:1:ENOSPC:KORVATEN.LOG", .message = kLogWrite},
      // Each report line goes to the log in one write, after the console
      // (a pipe here) has shown it whole.
      // The line's append fails at its first byte: the console shows the
      // prefix, the piece whose write failed, then the error.
      {.name = "LogWriteReportLine", .fail = "write:2:ENOSPC:KORVATEN.LOG", .message = kLogWrite,
       .console = kPrefix, .log = H},
      {.name = "LogWriteEndOfReport", .fail = "write:3:ENOSPC:KORVATEN.LOG", .message = kLogWrite,
       .console = foundLine + "\n", .log = H + crlf(foundLine)},
      {.name = "LogWriteClosingLines", .fail = "write:4:EDQUOT:KORVATEN.LOG", .message = kLogWrite,
       .console = foundLine + "\n", .log = H + crlf(foundLine + "\n")},
      // The first close of the log's name is that of the look at its last
      // byte; the second, the log's own.
      {.name = "LogClose", .fail = "close:2:EIO:KORVATEN.LOG",
       .message = "Could not close the log file.", .console = foundLine + "\n",
       .log = H + crlf(foundLine + "\n\n\n"), .logGetsError = false},
      // Set-up (run steps 3 to 6).
      {.name = "GetcwdStart", .fail = "getcwd:1:ENAMETOOLONG",
       .message = "Could not get the current working directory.", .log = H},
      {.name = "ChdirWork", .fail = "chdir:1:EACCES",
       .message = "Could not change to the working directory.", .log = H},
      {.name = "GetcwdWork", .fail = "getcwd:2:ERANGE",
       .message = "Could not get the working directory.", .log = H},
      {.name = "MkdirMoveTo", .fail = "mkdir:1:EACCES", .args = {"-mout"},
       .message = "Could not create the move-to directory.", .log = H},
      {.name = "ChdirMoveTo", .fail = "chdir:2:EACCES", .args = {"-mout"},
       .message = "Could not create the move-to directory.", .log = H, .change = madeout},
      {.name = "GetcwdMoveTo", .fail = "getcwd:3:ERANGE", .args = {"-mout"},
       .message = "Could not get the move-to directory.", .log = H, .change = madeout},
      // The hash list.
      {.name = "HashDirRead", .fail = "readdir:1:EIO",
       .message = "Could not read the hash directory.", .log = H},
      {.name = "HashDirClose", .fail = "closedir:1:EIO",
       .message = "Could not close the hash directory.", .log = H},
      {.name = "HashFileDirectory", .fail = "chdir:2:ENOENT", .args = {"-f{t}/h.xml"},
       .message = "Could not find the hash file directory.", .log = H},
      {.name = "HashOpen", .fail = "open:1:EACCES:/h.xml",
       .message = "Could not open the hash file.", .log = H},
      {.name = "HashOpenTypeCheck", .fail = "fstat:1:EIO:/h.xml",
       .message = "Could not open the hash file.", .log = H},
      {.name = "HashSize", .fail = "fstat:2:EIO:/h.xml", .message = kHashAlloc, .log = H},
      {.name = "HashRead", .fail = "read:1:EIO:/h.xml",
       .message = "Could not read the hash file.", .log = H},
      {.name = "HashClose", .fail = "close:1:EIO:/h.xml",
       .message = "Could not close the hash file.", .log = H},
      // The index of a few windows, by the size of each allocation: the
      // windows as they are read, the group offsets (65537 of 4 bytes), the
      // slots (one entry here).
      {.name = "HashWindows", .fail = "realloc:1:ENOMEM:=16384", .message = kHashAlloc, .log = H},
      {.name = "HashOffsets", .fail = "malloc:1:ENOMEM:=262148", .message = kHashAlloc, .log = H},
      {.name = "HashSlots", .fail = "calloc:1:ENOMEM:=2", .message = kHashAlloc, .log = H},
      // The windows outgrow their first block: 1 MiB read, then 512 KiB more,
      // every byte a window.
      {.name = "HashWindowsGrow", .fail = "realloc:1:ENOMEM:=8388616", .message = kHashAlloc,
       .log = H, .hashBytes = 3 << 19},
      // The index of more windows, built through counts of every group: an
      // 8 KiB hash file, 8152 windows. The offsets, the group flags (65536 of
      // 1) and counts (65536 of 4), the slots.
      {.name = "HashManyOffsets", .fail = "malloc:1:ENOMEM:=262148", .message = kHashAlloc,
       .log = H, .hashBytes = 1 << 13},
      {.name = "HashDenseFlags", .fail = "calloc:1:ENOMEM:=65536", .message = kHashAlloc,
       .log = H, .hashBytes = 1 << 13},
      {.name = "HashGroupCounts", .fail = "calloc:1:ENOMEM:=262144", .message = kHashAlloc,
       .log = H, .hashBytes = 1 << 13},
      {.name = "HashManySlots", .fail = "calloc:1:ENOMEM:=16304", .message = kHashAlloc,
       .log = H, .hashBytes = 1 << 13},
      // The working directory's enumeration (run steps 8, 14).
      {.name = "WorkDirOpen", .fail = "opendir:1:EACCES:/roms/",
       .message = "Could not open the working directory.", .log = H},
      // The enumeration fails part-way: in the counting pass (reported after
      // the hash list, as the open), and after the last entry of the
      // validation pass (".", ".." and a.nes, then the end: four calls each).
      {.name = "WorkDirReadCounting", .fail = "readdir:2:EIO:/roms/",
       .message = "Could not read the working directory.", .log = H},
      {.name = "WorkDirReadValidation", .fail = "readdir:8:EOVERFLOW:/roms/",
       .message = "Could not read the working directory.", .console = foundLine,
       .log = H + crlf(foundLine)},
      // A directory that goes while listed (a FUSE file system or a share
      // passing ENOENT on) is a failure too, never a listing that looks
      // complete: at its first read and after the first entries.
      {.name = "WorkDirGoneAtFirstRead", .fail = "readdir:5:ENOENT:/roms/",
       .message = "Could not read the working directory.", .log = H},
      {.name = "WorkDirGonePartWay", .fail = "readdir:7:ENOENT:/roms/",
       .message = "Could not read the working directory.", .console = foundLine,
       .log = H + crlf(foundLine)},
      {.name = "WorkDirClose", .fail = "closedir:2:EIO",
       .message = "Could not close the working directory.", .console = foundLine + "\n",
       .log = H + crlf(foundLine + "\n")},
      // The ROM file.
      {.name = "RomOpen", .fail = "open:1:EACCES:/roms/a.nes", .message = kNesOpen, .log = H},
      {.name = "RomOpenTypeCheck", .fail = "fstat:1:EIO:/roms/a.nes", .message = kNesOpen,
       .log = H},
      {.name = "RomFirstRead", .fail = "read:1:EIO:/roms/a.nes",
       .message = "Could not strip off the iNES header.", .log = H},
      {.name = "RomLaterRead", .fail = "read:2:EIO:/roms/a.nes",
       .message = "Could not read the .NES file.", .log = H},
      {.name = "RomClose", .fail = "close:1:EIO:/roms/a.nes",
       .message = "Could not close the .NES file.", .log = H},
      // Mis-match disposal: the rename in place and the move.
      moverow("RenameInPlace", "renameat2:1:EACCES", renameArgs, nullptr),
      moverow("Move", "renameat2:1:EACCES"),
      moverow("MoveAfterRename", "renameat2:2:EACCES", renameMoveArgs, madeoutrenamed),
      // Without RENAME_NOREPLACE: a hard link, then the old name goes.
      moverow("LinkFallbackLink", "renameat2:1:EINVAL;link:1:EIO"),
      moverow("LinkFallbackUnlink", "renameat2:1:EINVAL;unlink:1:EACCES:/roms/a.nes"),
      // Without the flag the name is first reserved by an empty directory
      // beside it; then a link, or, where there are no links (FAT, exFAT
      // through FUSE), a rename onto the name while it is free. A failure of
      // any step leaves no reservation.
      moverow("NoLinksReserve", "renameat2:1:EINVAL;open:1:EACCES:.resv",
              renameArgs, nullptr),
      moverow("NoLinksRenameOver", "renameat2:1:EINVAL;link:1:EPERM;rename:1:EIO", renameArgs,
              nullptr),
      // Across file systems: every step of the copy. The checksum took two
      // reads of the 200 KiB ROM (the second comes back short with every
      // byte the open counted: the end), so the copy's reads are the third on.
      moverow("CopyCreateTarget", "renameat2:1:EXDEV;open:1:ENOSPC:.part"),
      // Every temporary name is taken (long and short form alike): the run
      // gives up on the copy instead of trying for ever.
      moverow("CopyEveryTemporaryNameTaken", "renameat2:1:EXDEV;open:1+:EEXIST:.part"),
      // The first open reads the checksum, the second takes the ROM's lock.
      moverow("CopyOpenSource", "renameat2:1:EXDEV;open:3:EIO:/roms/a.nes"),
      moverow("CopyRead", "renameat2:1:EXDEV;read:3:EIO:/roms/a.nes"),
      moverow("CopyLaterRead", "renameat2:1:EXDEV;read:4:EIO:/roms/a.nes"),
      moverow("CopyWrite", "renameat2:1:EXDEV;write:1:ENOSPC:.part"),
      moverow("CopySizeCheck", "renameat2:1:EXDEV;fstat:3:EIO:/roms/a.nes"),
      moverow("CopyFlush", "renameat2:1:EXDEV;fsync:1:EIO:.part"),
      moverow("CopyCloseTarget", "renameat2:1:EXDEV;close:1:EIO:.part"),
      // The commit: the final name, the flushed directory, the source removed.
      moverow("CopyFinalName", "renameat2:1:EXDEV;renameat2:1:EACCES:.part"),
      moverow("CopyFlushDirectory", "renameat2:1:EXDEV;fsync:1:EIO:/out/"),
      moverow("CopyRemoveSource", "renameat2:1:EXDEV;unlink:1:EACCES:/roms/a.nes"),
      moverow("CopyAfterRename", "renameat2:2:EXDEV;write:1:ENOSPC:.part", renameMoveArgs,
              madeoutrenamed),
  };
  // clang-format on

  // Real conditions: setup makes them, and the row is skipped where it cannot.
  Row full = moverow("RealFullTargetFileSystem", "", {"-m{t}/small"}, nullptr);
  full.setup = [](const std::string& t, Mounts& m) { return m.tmpfs(t + "/small", "size=64k"); };
  r.push_back(full);

  Row inodes = moverow("RealTargetOutOfInodes", "", {"-m{t}/small"}, nullptr);
  inodes.setup = [](const std::string& t, Mounts& m) {
    if (!m.tmpfs(t + "/small", "size=1m,nr_inodes=2")) return false;
    writefile(t + "/small/filler", "x");  // the last free inode
    return true;
  };
  r.push_back(inodes);

  auto readonlyroms = [](const std::string& t, Mounts& m) { return m.readonly(t + "/roms"); };
  Row roRename = moverow("RealReadOnlyRename", "", renameArgs, nullptr);
  roRename.setup = readonlyroms;
  r.push_back(roRename);

  r.push_back({.name = "RealReadOnlyMoveTo",
               .args = {"-mout"},
               .found = false,
               .message = "Could not create the move-to directory.",
               .log = H,
               .setup = readonlyroms});

  r.push_back({.name = "RealReadOnlyStartDirectory",
               .message = "Could not open the log file.",
               .logGetsError = false,
               .logExists = false,
               .setup = [](const std::string& t, Mounts& m) { return m.readonly(t); }});

  // The log on a file system that the header fills exactly: the next write,
  // the first report line, finds no room, and neither does the error text.
  // The earlier lines end in a line break, so the header is written as it is.
  const std::size_t fill = 8192 - kHeader.size();
  const std::string earlier = std::string(fill - 2, 'L') + "\r\n";
  r.push_back({.name = "RealLogFillsUp",
               .args = {"-w{t}/roms", "-f{t}/h.xml"},
               .message = kLogWrite,
               .console = kPrefix,
               .log = earlier + H,
               .logGetsError = false,
               .change = [](Tree& tree) { tree["start"] = "<dir>"; },
               .setup =
                   [earlier](const std::string& t, Mounts& m) {
                     if (!m.tmpfs(t + "/start", "size=8k")) return false;
                     writefile(t + "/start/KORVATEN.LOG", earlier);
                     return true;
                   },
               .runIn = "start"});
  return r;
}

bool strict() {
  const char* s = std::getenv("KORVATEN_FAULTS_STRICT");
  return s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0;
}

// Runs the program with the shim preloaded and the faults armed; the shim's
// record of what it injected comes back in fired. With consoleWrites, the
// shim records there the size of every write to standard output.
RunResult runwithfaults(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& fail, const std::string& faultLog,
                        const std::string& consoleWrites = "") {
  if (!fail.empty() || !consoleWrites.empty()) {
    ::setenv("LD_PRELOAD", KORVATEN_FAULT_SHIM, 1);
    if (!fail.empty()) ::setenv("KORVATEN_FAIL", fail.c_str(), 1);
    ::setenv("KORVATEN_FAULT_LOG", faultLog.c_str(), 1);
    if (!consoleWrites.empty()) ::setenv("KORVATEN_CONSOLE_WRITES", consoleWrites.c_str(), 1);
    // A sanitized program wants its runtime first; the shim forwards to it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  RunResult r = runkorvaten(dir, args);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("KORVATEN_FAIL");
  ::unsetenv("KORVATEN_FAULT_LOG");
  ::unsetenv("KORVATEN_CONSOLE_WRITES");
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

// A ROM that changes while it is read, or whose read comes back short
// before its end (a share, a signal): no crash, no failure, and the checksum
// is that of the bytes actually read, to the end.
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
      {"grows before the first read", "read:1:GROW=5000:/a.nes", body + std::string(5000, 'G')},
      {"reads short", "read:1:SHORT=100:/a.nes", body},
      {"reads short later", "read:3:SHORT=100:/a.nes", body},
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

// On a share every open waits for a round trip (here 2 ms from the first ROM
// file on): the run starts more readers part-way through, so that more
// opens than the two readers it began with wait at once, and it still
// reports, renames and fails in the folder's order; a file of up to 1 MiB is
// then one read request, so 40 files of 200 KiB take fewer than 70 reads
// where 128 KiB pieces take two reads a file.
TEST(FaultsOnAShare, MoreReadersInTurnAndOneReadAFile) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  ::setenv("KORVATEN_BIN", KORVATEN_HOOKS_BIN, 1);
  ::setenv("KORVATEN_READERS", "2", 1);
  {
    SCOPED_TRACE("a failure in turn");
    TempDir t;
    writemanyroms(t, 90);
    writefile(t / "roms/m.nes", rombytes(rombody()));
    writefile(t / "h.xml", "x");
    RunResult r = runwithfaults(t.path(), {"-wroms", "-r*_bad.*"},
                                "open:1:SLOW=2000:.nes;read:1:EIO:/roms/m.nes", t / "fired");
    expectendedinturn(t, r, 90, "Could not strip off the iNES header.");
    const std::string fired = readfile(t / "fired");
    const std::size_t at = fired.find("slow opens at once: ");
    ASSERT_NE(at, std::string::npos) << fired;
    EXPECT_GT(std::atoi(fired.c_str() + at + 20), 2) << fired;
  }
  {
    SCOPED_TRACE("one read a file");
    TempDir t;
    makedir(t / "roms");
    std::string expected;
    for (int i = 0; i < 40; ++i) {
      const std::string body(200 * 1024, static_cast<char>('a' + i % 26));
      writefile(t / ("roms/" + std::to_string(100 + i) + ".nes"), rombytes(body));
    }
    writefile(t / "h.xml", "x");
    RunResult r =
        runwithfaults(t.path(), {"-wroms"}, "open:1:SLOW=300:.nes;read:70:EIO:.nes", t / "fired");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\t'), 40) << r.out;
    EXPECT_EQ(readfile(t / "fired").find("read:"), std::string::npos);
  }
  ::unsetenv("KORVATEN_BIN");
  ::unsetenv("KORVATEN_READERS");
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
  EXPECT_EQ(r.out, errorend(kLogWrite));
  EXPECT_EQ(readfile(t / "roms/a.nes"), rombytes(rombody()));
}

namespace {

// The run's report over the ROM files of dir, none listed, each read at its
// turn: the lines in the directory's order.
std::string oneatatime(const std::string& dir) {
  const std::vector<std::string> names = romentries(dir);
  std::string report;
  int k = 0;
  for (const std::string& name : names)
    report += reportline(++k, static_cast<int>(names.size()), false,
                         crcof(readfile(dir + "/" + name).substr(16)), name);
  return report;
}

// runwithfaults on the test build with `readers` reader threads forced; the
// build's account of the readers it started comes back in readersReport.
RunResult runwithreaders(const TempDir& t, const std::vector<std::string>& args,
                         const std::string& fail, const std::string& readers,
                         std::string& readersReport) {
  ::setenv("KORVATEN_BIN", KORVATEN_HOOKS_BIN, 1);
  ::setenv("KORVATEN_READERS", readers.c_str(), 1);
  ::setenv("KORVATEN_READERS_REPORT", (t / "readers.txt").c_str(), 1);
  RunResult r = runwithfaults(t.path(), args, fail, t / "fired");
  ::unsetenv("KORVATEN_BIN");
  ::unsetenv("KORVATEN_READERS");
  ::unsetenv("KORVATEN_READERS_REPORT");
  readersReport = readfile(t / "readers.txt");
  return r;
}

}  // namespace

// The readers' lock, wait conditions or threads cannot be made: the run
// reads the files itself (or with the readers it did start), and reports
// them to the byte as ever. The shipped program, too, starts its readers
// where it has the cores for them.
TEST(FaultsReaderSetUp, TheRunReadsTheFilesItself) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  const struct {
    const char* fail;
    const char* readersLeft;  // null: the shipped program
  } cases[] = {
      {"pthread_mutex_init:1:ENOMEM", "0"}, {"pthread_cond_init:1:ENOMEM", "0"},
      {"pthread_cond_init:2:EAGAIN", "0"},  {"pthread_create:1:EAGAIN", "0"},
      {"pthread_create:3:EAGAIN", "2"},     {"pthread_create:1:EAGAIN", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + (c.readersLeft ? "" : ", the shipped program"));
    cpu_set_t cores;
    if (c.readersLeft == nullptr &&
        (::sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) < 2)) {
      std::printf("one core: the shipped program starts no reader here, case skipped\n");
      continue;
    }
    TempDir t;
    writemanyroms(t, 40);
    writefile(t / "h.xml", "x");
    const std::string report = oneatatime(t / "roms");
    std::string readers;
    RunResult r = c.readersLeft ? runwithreaders(t, {"-wroms"}, c.fail, "4", readers)
                                : runwithfaults(t.path(), {"-wroms"}, c.fail, t / "fired");
    const std::string fail = c.fail;
    EXPECT_EQ(readfile(t / "fired"), fail.substr(0, fail.rfind(':') + 1) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report + "\n" + kPrompt);
    EXPECT_EQ(readfile(t / "KORVATEN.LOG"), kHeader + crlf(report + "\n\n\n"));
    if (c.readersLeft) {
      EXPECT_EQ(readers.substr(0, readers.find(',')), "readers " + std::string(c.readersLeft));
    }
  }
}

// A file system that answers a read with EAGAIN although the file is
// regular: the read waits as a blocking one would, on the run's own thread
// and on a reader, at the header and later.
TEST(FaultsWouldBlock, TheReadWaitsAndTheRunGoesOn) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  for (const char* readers : {"0", "1"}) {
    for (const char* fail : {"read:1:EAGAIN:/roms/a.nes", "read:2:EAGAIN:/roms/a.nes"}) {
      SCOPED_TRACE(std::string(fail) + ", readers " + readers);
      TempDir t;
      makedir(t / "roms");
      writefile(t / "roms/a.nes", rombytes(rombody()));
      writefile(t / "roms/b.nes", rombytes("b"));
      writefile(t / "h.xml", "x");
      const std::string report = oneatatime(t / "roms");
      std::string started;
      RunResult r = runwithreaders(t, {"-wroms"}, fail, readers, started);
      EXPECT_EQ(readfile(t / "fired"), std::string(fail).substr(0, 7) + "/roms/a.nes\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, report + "\n" + kPrompt);
    }
  }
}

// While a move commits (the final name, the source removed) the fatal
// signals and SIGTSTP are held back, so that the move is finished before the
// process ends or stops; during the copy they are not, and after the move,
// whatever kind it was, none is held.
TEST(FaultsSignalsHeld, DuringTheCommitOfEveryMoveAndNeverAfter) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  const std::string all = " held INT TERM HUP QUIT TSTP\n";
  const struct {
    const char* what;
    bool link;
    std::string fail;
    std::string fired;
  } cases[] = {
      {"a file copied", false,
       "renameat2:1:EXDEV;write:1:SIGNALS:.part;renameat2:1:SIGNALS:.part;"
       "unlink:1:SIGNALS:/roms/a.nes;closedir:1:SIGNALS:/roms/",
       "renameat2:1:\nwrite:1:.part held\nrenameat2:1:.part" + all + "unlink:1:/roms/a.nes" + all +
           "closedir:1:/roms/ held\n"},
      {"a link made anew", true,
       "renameat2:1:EXDEV;unlink:1:SIGNALS:/roms/a.nes;closedir:1:SIGNALS:/roms/",
       "renameat2:1:\nunlink:1:/roms/a.nes" + all + "closedir:1:/roms/ held\n"},
      {"a rename", false, "renameat2:1:SIGNALS;closedir:1:SIGNALS:/roms/",
       "renameat2:1: held\nclosedir:1:/roms/ held\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    makedir(t / "roms");
    if (c.link) {
      writefile(t / "a.bin", rombytes(rombody()));
      ASSERT_EQ(::symlink("../a.bin", (t / "roms/a.nes").c_str()), 0);
    } else {
      writefile(t / "roms/a.nes", rombytes(rombody()));
    }
    writefile(t / "h.xml", hashtext(false));
    RunResult r = runwithfaults(t.path(), {"-wroms", "-mout"}, c.fail, t / "fired");
    EXPECT_EQ(readfile(t / "fired"), c.fired);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kPrefix + "MISSING\t" + resultline() + "\n" + kPrompt);
    EXPECT_FALSE(exists(t / "roms/a.nes"));
    EXPECT_TRUE(exists(t / "roms/out/a.nes"));
  }
}

// Where the file system takes neither RENAME_NOREPLACE nor hard links (as
// FAT and exFAT through FUSE refuse them), the rename still works, in place
// and into the move-to directory, and an existing target is never replaced.
TEST(FaultsNoLinks, RenamesWithoutReplacing) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  const struct {
    std::vector<std::string> args;
    std::string target;  // where the ROM goes, relative to t
    bool taken;          // the target holds a file of an earlier run
  } cases[] = {
      {{"-r*.bad"}, "roms/a.bad", false},
      {{"-mout"}, "roms/out/a.nes", false},
      {{"-r*.bad"}, "roms/a.bad", true},
      {{"-mout"}, "roms/out/a.nes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.taken ? ", target taken" : ""));
    TempDir t;
    makedir(t / "roms");
    makedir(t / "roms/out");
    writefile(t / "roms/a.nes", rombytes(rombody()));
    writefile(t / "h.xml", "x");
    if (c.taken) writefile(t / c.target, "earlier run");
    const std::string name = c.target.substr(c.target.rfind('/'));
    const std::string fail = "renameat2:1:EINVAL:" + name + ";link:1:EPERM:" + name;
    std::vector<std::string> args = {"-wroms"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runwithfaults(t.path(), args, fail, t / "fired");
    const std::string fired = readfile(t / "fired");
    // A name that is there is found before the file system is asked, as
    // the kernel finds it: EEXIST at once, the fallback never tried.
    EXPECT_EQ(std::count(fired.begin(), fired.end(), '\n'), c.taken ? 1 : 2) << fired;
    if (c.taken) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kPrefix + "MISSING\t" + errorend(kMoveFailed));
      EXPECT_EQ(readfile(t / c.target), "earlier run");
      EXPECT_EQ(readfile(t / "roms/a.nes"), rombytes(rombody()));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, kPrefix + "MISSING\t" + resultline() + "\n" + kPrompt);
      EXPECT_EQ(readfile(t / c.target), rombytes(rombody()));
      EXPECT_FALSE(exists(t / "roms/a.nes"));
    }
  }
}

// An enumeration that fails part-way with reader threads reading ahead:
// every ROM met before the failure is reported, then the run ends with the
// message, though the readers met the failure long before.
TEST(FaultsWithReaders, EnumerationFailureWaitsForItsTurn) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  for (const char* readers : {"1", "4"}) {
    SCOPED_TRACE(std::string("readers ") + readers);
    TempDir t;
    writemanyroms(t, 40);
    writefile(t / "h.xml", "x");
    // The entries in the enumeration's order, as the run meets them.
    std::vector<std::string> order;
    if (DIR* d = ::opendir((t / "roms").c_str())) {
      while (struct dirent* e = ::readdir(d)) order.push_back(e->d_name);
      ::closedir(d);
    }
    // The counting pass reads every entry and the end; the validation pass
    // fails at its 31st read.
    const std::size_t failAt = 30;
    const std::string nth = std::to_string(order.size() + 1 + failAt + 1);
    const std::string fail = "readdir:" + nth + ":EIO:/roms/";
    ::setenv("KORVATEN_BIN", KORVATEN_HOOKS_BIN, 1);
    ::setenv("KORVATEN_READERS", readers, 1);
    RunResult r = runwithfaults(t.path(), {"-wroms"}, fail, t / "fired");
    ::unsetenv("KORVATEN_BIN");
    ::unsetenv("KORVATEN_READERS");
    EXPECT_EQ(readfile(t / "fired"), "readdir:" + nth + ":/roms/\n");
    std::string lines;
    int count = 0;
    for (std::size_t i = 0; i < failAt; ++i) {
      const std::string& name = order[i];
      if (name == "." || name == "..") continue;
      ++count;
      char line[128];
      std::snprintf(line, sizeof line, "%5d / %5d (%3d%%) - MISSING\t0x%s %s\n", count, 40,
                    count * 100 / 40,
                    hex8(crcof(readfile(t / ("roms/" + name)).substr(16))).c_str(), name.c_str());
      lines += line;
    }
    const std::string message = "Could not read the working directory.";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, lines + errorend(message));
    EXPECT_EQ(readfile(t / "KORVATEN.LOG"), kHeader + crlf(lines + "Error: " + message + "\n\n"));
  }
}

// The run's own log under many names in the working directory (hard links
// named *.nes): a reader opens each, finds it is the log and leaves it to the
// run, giving its descriptor back every time. With 64 descriptors allowed,
// a hundred such names are reported and the run ends well.
TEST(FaultsFewDescriptors, TheLogUnderManyNamesTakesNoneForGood) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  const int links = 100;
  for (const char* readers : {"1", "4"}) {
    SCOPED_TRACE(std::string("readers ") + readers);
    TempDir t;
    writefile(t / "KORVATEN.LOG", "an earlier run\r\n");
    for (int i = 0; i < links; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "log%03d.nes", i);
      ASSERT_EQ(::link((t / "KORVATEN.LOG").c_str(), (t / name).c_str()), 0);
    }
    writefile(t / "h.xml", "x");
    ::setenv("KORVATEN_BIN", KORVATEN_HOOKS_BIN, 1);
    ::setenv("KORVATEN_READERS", readers, 1);
    RunResult r = runkorvaten(t.path(), {}, -1, 64);
    ::unsetenv("KORVATEN_BIN");
    ::unsetenv("KORVATEN_READERS");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\t'), links) << r.out;
    EXPECT_NE(r.out.find("  100 /   100 (100%) - MISSING\t"), std::string::npos) << r.out;
  }
}

// A console that is a pipe gets the report in whole lines, many in one
// write, and no write holds more than a batch (16 KiB). Long names make a
// batch of some seventy lines. The run reads every file itself (no reader:
// it never waits, so only the size sends a batch, which must fill), and
// with readers (a wait sends what is there).
TEST(FaultsConsoleBatches, WholeLinesAtMostABatch) {
  if (underrunner()) GTEST_SKIP() << "the fault suite runs the Linux program";
  constexpr std::size_t kBatch = 16384;
  TempDir t;
  makedir(t / "roms");
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d-", i);
    writefile(t / ("roms/" + std::string(name) + std::string(200, 'n') + ".nes"),
              rombytes(std::string(100, static_cast<char>(i))));
  }
  writefile(t / "h.xml", "x");
  for (const char* readers : {"0", "4"}) {
    SCOPED_TRACE(std::string("readers ") + readers);
    ::unlink((t / "writes").c_str());
    ::setenv("KORVATEN_BIN", KORVATEN_HOOKS_BIN, 1);
    ::setenv("KORVATEN_READERS", readers, 1);
    RunResult r = runwithfaults(t.path(), {"-wroms"}, "", t / "fired", t / "writes");
    ::unsetenv("KORVATEN_BIN");
    ::unsetenv("KORVATEN_READERS");
    EXPECT_EQ(r.status, 0);
    std::vector<std::size_t> sizes;
    const std::string record = readfile(t / "writes");
    for (std::size_t at = 0, end; (end = record.find('\n', at)) != std::string::npos; at = end + 1)
      sizes.push_back(static_cast<std::size_t>(std::atoll(record.c_str() + at)));
    // The prompt and the two line ends after it are the last writes.
    ASSERT_GE(sizes.size(), 3u);
    ASSERT_GE(r.out.size(), kPrompt.size());
    EXPECT_EQ(sizes[sizes.size() - 2] + sizes[sizes.size() - 1], kPrompt.size());
    std::size_t at = 0, largest = 0;
    for (std::size_t i = 0; i + 2 < sizes.size(); ++i) {
      const std::string piece = r.out.substr(at, sizes[i]);
      at += sizes[i];
      SCOPED_TRACE("write " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
      ASSERT_EQ(piece.size(), sizes[i]) << "the console got less than was written";
      ASSERT_FALSE(piece.empty());
      EXPECT_EQ(piece.back(), '\n') << "a line cut: " << piece.substr(piece.rfind('\n') + 1);
      // A write holds whole lines, never more than a batch of them.
      EXPECT_LE(piece.size(), kBatch) << "more than a batch in one write";
      largest = std::max(largest, piece.size());
    }
    EXPECT_EQ(at + kPrompt.size(), r.out.size()) << "the console got more than was written";
    // Without readers the batch filled: the size, not the end of the run,
    // sent it, with no room left for the next line (about 230 bytes).
    if (std::string(readers) == "0") {
      EXPECT_GT(largest + 240, kBatch);
    }
  }
}
