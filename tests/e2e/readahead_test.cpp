// Reading ahead changes nothing a run reports: every result is what reading
// the file at its turn gives, and the readers the test build asks for run.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

std::string body(const std::string& name) { return "the body of " + name.substr(1); }

std::string times(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// A file's body that tells it from every other by its whole name.
std::string whole(const std::string& name) { return "the body of " + name; }

const std::string kCjk = "\xE8\xAA\x9E";  // U+8A9E, 3 bytes of UTF-8

// Makes the file path with bytes unless the file system refuses its name
// as too long (ENAMETOOLONG; fusefat says EPERM, others EINVAL): false then.
// Any other failure fails the test.
bool makeifheld(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    const int why = errno;
    EXPECT_TRUE(why == ENAMETOOLONG || why == EPERM || why == EINVAL)
        << path.size() << " bytes: " << std::strerror(why);
    return false;
  }
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  EXPECT_TRUE(written) << path;
  ::close(fd);
  return written;
}

// The path buffer of the program under test: 260 bytes on Windows, PATH_MAX
// elsewhere; a path takes one byte less, for its terminator.
std::size_t pathbuffer() { return underrunner() ? 260 : PATH_MAX; }

// The working directory as the program names it, with its separator.
std::string workdirof(const std::string& dir) {
  return hostpath(dir) + (underrunner() ? "\\" : "/");
}

// The order in which a run met the ROM entries of a directory (order: its
// romentries before the run), given the run's console output: the
// directory's own order on Linux. Wine lists a directory in an order of its
// own: there the order of the names the report shows, then the rest, those
// whose path in from does not fit the path buffer first (a run that ended
// early ended at one of them).
std::vector<std::string> metorder(const std::vector<std::string>& order, const std::string& out,
                                  const std::string& from) {
  if (!underrunner()) return order;
  std::vector<std::string> met;
  for (std::size_t at = out.find("\t0x"); at != std::string::npos; at = out.find("\t0x", at)) {
    const std::size_t name = at + 12, stop = out.find('\n', name);
    met.push_back(out.substr(name, stop - name));
    at = stop;
  }
  std::vector<std::string> rest;
  for (const std::string& name : order)
    if (std::find(met.begin(), met.end(), name) == met.end()) rest.push_back(name);
  std::stable_partition(rest.begin(), rest.end(), [&](const std::string& name) {
    return from.size() + name.size() >= pathbuffer();
  });
  met.insert(met.end(), rest.begin(), rest.end());
  return met;
}

}  // namespace

// Links to files that the run renames first: by the link's turn its target
// is gone, and the run ends there with the open failure, as a run that reads
// one file after the other does. A link met before its file reads through.
TEST(ReadAhead, LinkToAFileRenamedEarlierDanglesAtItsTurn) {
  if (underrunner()) GTEST_SKIP() << "POSIX links";
  TempDir t;
  makedir(t / "roms");
  const int pairs = 12;
  for (int i = 0; i < pairs; ++i) {
    const std::string file = "f" + std::to_string(i) + ".nes";
    writefile(t / ("roms/" + file), rombytes(body(file)));
    ASSERT_EQ(::symlink(file.c_str(), (t / ("roms/l" + std::to_string(i) + ".nes")).c_str()), 0);
  }
  writefile(t / "h.xml", "x");
  const std::vector<std::string> order = romentries(t / "roms");
  RunResult r = runkorvaten(t.path(), {"-wroms", "-r*_bad.*"});

  std::string report;
  std::set<std::string> renamed;
  bool dangled = false;
  int k = 0;
  for (const std::string& name : order) {
    if (name[0] == 'l' && renamed.count("f" + name.substr(1)) != 0) {
      dangled = true;
      break;
    }
    report += reportline(++k, 2 * pairs, false, crcof(body(name)), name);
    renamed.insert(name);
  }
  const std::string end = dangled ? "Error: Could not open the .NES file.\n\n" : "\n";
  EXPECT_EQ(r.status, dangled ? 1 : 0);
  EXPECT_EQ(r.out, report + end + kPrompt);
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"),
            kHeader + crlf(report + end) + (dangled ? "" : "\r\n\r\n"));
}

// Entries that are the run's own log, by a symbolic link and by a hard link:
// each checksum is that of the log as far as it is written when the run
// reaches the entry.
TEST(ReadAhead, TheLogIsReadAsItStandsAtItsTurn) {
  if (underrunner()) GTEST_SKIP() << "POSIX links";
  TempDir t;
  std::string log = "an earlier run\r\n";
  writefile(t / "KORVATEN.LOG", log);
  ASSERT_EQ(::symlink("KORVATEN.LOG", (t / "log-symbolic.nes").c_str()), 0);
  ASSERT_EQ(::link((t / "KORVATEN.LOG").c_str(), (t / "log-hard.nes").c_str()), 0);
  for (int i = 0; i < 40; ++i) {
    const std::string file = "f" + std::to_string(i) + ".nes";
    writefile(t / file, rombytes(body(file)));
  }
  writefile(t / "h.xml", "x");
  const std::vector<std::string> order = romentries(t.path());
  RunResult r = runkorvaten(t.path(), {});

  log += kHeader;
  std::string report;
  int k = 0;
  for (const std::string& name : order) {
    const std::uint32_t crc =
        name.rfind("log-", 0) == 0 ? crcof(log.substr(16)) : crcof(body(name));
    const std::string line = reportline(++k, static_cast<int>(order.size()), false, crc, name);
    report += line;
    log += crlf(line);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report + "\n" + kPrompt);
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"), log + "\r\n\r\n\r\n");
}

// The test build reports the readers it started (KORVATEN_READERS_REPORT):
// as many as the suite forces, and they read files; the shipped program
// reads no test setting and reports nothing.
TEST(ReadAhead, ReadersTheSuiteForcesRun) {
  TempDir t;
  for (int i = 0; i < 200; ++i) writefile(t / ("r" + std::to_string(i) + ".nes"), rombytes("x"));
  writefile(t / "h.xml", hex8(crcof("x")));
  const std::string report = t / "readers.txt";
  ::setenv("KORVATEN_READERS_REPORT", report.c_str(), 1);
  RunResult r = runkorvaten(t.path(), {});
  ::unsetenv("KORVATEN_READERS_REPORT");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  200 /   200 (100%) - FOUND\t"), std::string::npos);
  const char* forced = std::getenv("KORVATEN_READERS");
  if (forced == nullptr || *forced == '\0') {
    EXPECT_FALSE(exists(report));
    return;
  }
  const std::string got = readfile(report);
  const std::string want = "readers " + std::string(forced) + ", files read ahead ";
  ASSERT_EQ(got.substr(0, want.size()), want) << got;
  const long long read = std::atoll(got.c_str() + want.size());
  if (std::atoi(forced) == 0) {
    EXPECT_EQ(read, 0);
  } else {
    EXPECT_GT(read, 0);
    EXPECT_LE(read, 200);
  }
}

// Names longer than 260 bytes of UTF-8: FAT and exFAT hold 255 characters
// of up to 3 bytes each (a surrogate pair, 4 bytes, counts as two), and on
// Linux every path of them fits the path buffer. Each of these names the
// file system here takes is checked, and moved by -m, whether one thread
// reads the files or several, as the one name alone would be. On Windows
// the path buffer is 260 bytes: the first path past it ends the run there.
TEST(LongNames, EveryNameTheFileSystemHoldsIsCheckedAndMoved) {
  const std::vector<std::string> candidates = {
      "a.nes",
      times("\xC3\xBC", 100) + ".nes",          // 204 bytes
      times(kCjk, 83) + "ab.nes",               // 255: the longest a Linux disk holds
      times(kCjk, 85) + ".nes",                 // 259
      times("\xC3\xA9", 128) + ".nes",          // 260
      times("\xC3\xA9", 129) + ".nes",          // 262
      times("\xF0\x9F\x8E\xAE", 125) + ".nes",  // 504 bytes, 254 UTF-16 units
      times(kCjk, 251) + ".nes",                // 757 bytes, 255 characters
  };
  struct Mode {
    const char* what;
    std::vector<std::string> args;
  } modes[] = {{"check", {"-wroms"}}, {"move", {"-wroms", "-mbad"}}};
  std::size_t longest = 0;
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    TempDir t;
    makedir(t / "roms");
    std::set<std::string> listed;
    std::string dat;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string& name = candidates[i];
      if (!makeifheld(t / ("roms/" + name), rombytes(whole(name)))) continue;
      longest = std::max(longest, name.size());
      // Every other name is in the hash file.
      if (i % 2 == 0) {
        listed.insert(name);
        dat += "<rom crc=\"" + hex8(crcof(whole(name))) + "\"/>\n";
      }
    }
    writefile(t / "h.xml", dat);
    const std::vector<std::string> entries = romentries(t / "roms");
    ASSERT_GE(entries.size(), 2u);
    const bool moving = mode.args.size() > 1;
    // Where RENAME_NOREPLACE is refused the target's name is reserved
    // first, "<name>.<8 hex>.resv"; the Windows build renames without.
    const bool reserving = moving && !underrunner() && refusesnoreplace(t / "roms");
    RunResult r = runkorvaten(t.path(), mode.args);

    const std::string from = workdirof(t / "roms");
    const std::string to = workdirof(t / "roms/bad");
    const std::vector<std::string> order = metorder(entries, r.out, from);
    std::string report;
    std::string end = "\n";
    std::set<std::string> moved;
    int k = 0;
    for (const std::string& name : order) {
      if (from.size() + name.size() >= pathbuffer()) {
        end = "Error: A path is too long for this system.\n\n";
        break;
      }
      const bool found = listed.count(name) != 0;
      const std::string line =
          reportline(++k, static_cast<int>(order.size()), found, crcof(whole(name)), name);
      if (found || !moving) {
        report += line;
      } else if (to.size() + name.size() >= pathbuffer() ||
                 (reserving && utf16units(name) + 14 > 255)) {
        // A target path the buffer cannot hold, or a name that cannot take
        // its reservation's suffix where one is needed: never asked for.
        report += line.substr(0, line.find('\t') + 1);
        end = "Error: Could not move mis-matched .NES file.\n\n";
        break;
      } else {
        report += line;
        moved.insert(name);
      }
    }
    const bool ended = end != "\n";
    EXPECT_EQ(r.status, ended ? 1 : 0);
    EXPECT_EQ(r.out, report + end + kPrompt);
    EXPECT_EQ(readfile(t / "KORVATEN.LOG"),
              kHeader + crlf(report + end) + (ended ? "" : "\r\n\r\n"));
    for (const std::string& name : order) {
      SCOPED_TRACE(name.size());
      const bool gone = moved.count(name) != 0;
      EXPECT_EQ(exists(t / ("roms/" + name)), !gone);
      if (moving) {
        EXPECT_EQ(exists(t / ("roms/bad/" + name)), gone);
      }
      EXPECT_EQ(readfile(t / ((gone ? "roms/bad/" : "roms/") + name)), rombytes(whole(name)));
    }
  }
  std::printf("long names: the longest this file system took has %zu bytes\n", longest);
}

// So many long names that, read ahead, they pass through the readers'
// store of names several times over, more files than the readers are ever
// handed at once: each line names its own file with that file's checksum,
// in the enumeration's order. The names are the longest the file system
// and the path buffer take (on Windows, a path of 259 bytes).
TEST(LongNames, ManyLongNamesAreEachReportedWithTheirOwnChecksum) {
  TempDir t;
  makedir(t / "roms");
  const std::string from = workdirof(t / "roms");
  // A name of bytes bytes: a number, then 3-byte and 1-byte characters.
  auto nameof = [](int i, std::size_t bytes) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", i);
    std::string name = number;
    const std::size_t fill = bytes - name.size() - 4;
    name += times(kCjk, static_cast<int>(fill / 3)) + std::string(fill % 3, 'x') + ".nes";
    return name;
  };
  // 749 bytes are 255 characters; 255 bytes the longest a Linux disk holds.
  std::size_t bytes = 0;
  for (std::size_t want : {std::size_t{749}, std::size_t{255}}) {
    want = std::min(want, pathbuffer() - 1 - from.size());
    if (makeifheld(t / ("roms/" + nameof(0, want)), rombytes(whole(nameof(0, want))))) {
      bytes = want;
      break;
    }
  }
  ASSERT_GT(bytes, 0u) << "the file system took none of the names";
  std::printf("long names: %zu bytes a name\n", bytes);
  // Past 600 KiB of names in all, and more than a thousand files.
  const int count = static_cast<int>(std::max<std::size_t>(1100, (600u << 10) / bytes));
  for (int i = 1; i < count; ++i)
    ASSERT_TRUE(makeifheld(t / ("roms/" + nameof(i, bytes)), rombytes(whole(nameof(i, bytes)))));
  writefile(t / "h.xml", "<rom crc=\"" + hex8(crcof(whole(nameof(7, bytes)))) + "\"/>\n");
  const std::vector<std::string> entries = romentries(t / "roms");
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
  RunResult r = runkorvaten(t.path(), {"-wroms"});
  const std::vector<std::string> order = metorder(entries, r.out, from);

  std::string report;
  int k = 0;
  for (const std::string& name : order)
    report += reportline(++k, count, name == nameof(7, bytes), crcof(whole(name)), name);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report + "\n" + kPrompt);
}
