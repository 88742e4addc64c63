// Hostile directories: names that look like options, format strings or
// broken text, links that lead nowhere, and paths at the system's limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// Makes directories under base until the innermost one's absolute path is
// exactly length characters long, working from open directories so that
// the path may pass the system's limit. Returns it relative to base.
std::string deepdir(const std::string& base, std::size_t length) {
  std::string rel;
  std::size_t have = base.size();
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (have < length) {
    std::size_t left = length - have - 1;  // after the separator
    std::size_t n = std::min<std::size_t>(left, 200);
    if (left == 201) n = 199;  // never leave room for a separator alone
    std::string part(n, static_cast<char>('a' + rel.size() % 26));
    ::mkdirat(fd, part.c_str(), 0755);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    rel += (rel.empty() ? "" : "/") + part;
    have += 1 + n;
  }
  ::close(fd);
  return rel;
}

// Writes a file inside base/rel, however long the whole path.
void writedeep(const std::string& base, const std::string& rel, const std::string& name,
               const std::string& bytes) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = 0;
  while (at < rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    int next = ::openat(fd, rel.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    at = end + 1;
  }
  int out = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0) << name.size();
  ASSERT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(out);
  ::close(fd);
}

}  // namespace

// Every name is checked, renamed and moved under its real name; none is taken
// for an option or a format. The report keeps one line per file: control
// bytes show escaped, every other byte (a backslash, broken UTF-8) as it is.
TEST(Hostile, NamesAreHandledUnderTheirRealNamesAndReportedOnOneLine) {
  if (underrunner()) GTEST_SKIP() << "these names are not allowed on Windows";
  struct Name {
    std::string real, shown;
  };
  const std::vector<Name> names = {
      {"new\nline.nes", "new\\nline.nes"},
      {"back\\slash.nes", "back\\slash.nes"},
      {"car\rriage.nes", "car\\rriage.nes"},
      {"-wdash.nes", "-wdash.nes"},
      {"-?.nes", "-?.nes"},
      {"--help.nes", "--help.nes"},
      {"%s%n%x%p.nes", "%s%n%x%p.nes"},
      {"\xff\xfe\x80 bad.nes", "\xff\xfe\x80 bad.nes"},
      {"tab\there.nes", "tab\\there.nes"},
      {" space .nes", " space .nes"},
      {"dots...nes", "dots...nes"},
      {"*star?.nes", "*star?.nes"},
      {"\x1b[2Jescape.nes", "\\x1B[2Jescape.nes"},
      {"\x01\x1f\x7f ctl.nes", "\\x01\\x1F\\x7F ctl.nes"},
      {"\r\n.nes", "\\r\\n.nes"},
  };
  TempDir t;
  makedir(t / "roms");
  std::string hash;
  for (std::size_t i = 0; i < names.size(); ++i) {
    writefile(t / ("roms/" + names[i].real), rombytes(names[i].real));
    if (i % 2 == 0) hash += hex8(crcof(names[i].real)) + "\n";
  }
  writefile(t / "h.xml", hash);
  RunResult r = runkorvaten(t.path(), {"-wroms", "-r*_bad.*", "-mbad"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> stayed = {"bad"}, moved;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& n = names[i].real;
    bool found = i % 2 == 0;
    std::string line = std::string(found ? "FOUND\t" : "MISSING\t") + "0x" + hex8(crcof(n)) + " " +
                       names[i].shown + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
    std::size_t dot = n.find('.');
    std::string renamed = n.substr(0, dot) + "_bad." + n.substr(dot + 1);
    (found ? stayed : moved).push_back(found ? n : renamed);
    EXPECT_EQ(readfile(found ? t / ("roms/" + n) : t / ("roms/bad/" + renamed)), rombytes(n));
  }
  std::sort(stayed.begin(), stayed.end());
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(listdir(t / "roms"), stayed);
  EXPECT_EQ(listdir(t / "roms/bad"), moved);
  std::string report = r.out.substr(0, r.out.size() - kPrompt.size() - 1);
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"), kHeader + crlf(report) + "\r\n\r\n\r\n");
  // One line per file, each a whole report line: grep finds every MISSING.
  std::size_t lines = 0, missing = 0;
  for (std::size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = report.substr(at, end - at);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find("/    15 ("), 6u);
    ++lines;
    if (line.find("MISSING") != std::string::npos) ++missing;
  }
  EXPECT_EQ(lines, names.size());
  EXPECT_EQ(missing, names.size() / 2);
}

// A link named like a ROM that leads nowhere, to itself, to a directory or
// to a device ends the run with the open failure and never blocks; one that
// leads to a ROM file is read through.
TEST(Hostile, LinksNamedLikeRoms) {
  if (underrunner()) GTEST_SKIP() << "POSIX links";
  struct Case {
    const char* what;
    const char* target;
  } cases[] = {
      {"loop", "loop.nes"},
      {"dangling", "nowhere/game.nes"},
      {"directory", "."},
      {"endless device", "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    makedir(t / "roms");
    writefile(t / "h.xml", "x");
    ASSERT_EQ(::symlink(c.target, (t / "roms/loop.nes").c_str()), 0);
    RunResult r = runkorvaten(t.path(), {"-wroms"});
    EXPECT_EQ(r.status, 1);
    const std::string error = "Error: Could not open the .NES file.\n\n";
    EXPECT_EQ(r.out, error + kPrompt);
    EXPECT_EQ(readfile(t / "KORVATEN.LOG"), kHeader + crlf(error));
  }
  TempDir t;
  writefile(t / "real.bin", rombytes("through a link"));
  writefile(t / "h.xml", "x");
  ASSERT_EQ(::symlink("real.bin", (t / "link.nes").c_str()), 0);
  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("0x" + hex8(crcof("through a link")) + " link.nes\n"), std::string::npos);
}

// Paths at the system's limit are used whole; one character more is refused
// with a message, never cut, and nothing is renamed or moved by halves.
TEST(Hostile, PathsAtAndPastTheLimit) {
  if (underrunner()) GTEST_SKIP() << "POSIX path lengths";
  const std::size_t limit = PATH_MAX - 1;  // characters, the terminator aside
  struct Case {
    const char* what;
    // Builds the directories and files; returns the arguments.
    std::function<std::vector<std::string>(const TempDir&)> setup;
    std::string message;     // empty: the run succeeds
    std::string before;      // console before "Error: "
    std::string stays = "";  // a ROM that must be left where it was
  };
  const std::string missing = "    1 /     1 (100%) - MISSING\t";
  auto workdir = [](const TempDir& t, std::size_t length, const std::string& name) {
    std::string rel = deepdir(t.path(), length);
    if (!name.empty()) writedeep(t.path(), rel, name, rombytes("deep"));
    return std::vector<std::string>{"-w" + rel, "-f" + t.path() + "/h.xml"};
  };
  auto nameof = [](std::size_t length) { return std::string(length - 4, 'n') + ".nes"; };
  Case cases[] = {
      {"ROM path of exactly the limit",
       [&](const TempDir& t) { return workdir(t, 3900, nameof(limit - 3901)); }, "", ""},
      {"ROM path one past the limit",
       [&](const TempDir& t) { return workdir(t, 3900, nameof(limit - 3900)); },
       "A path is too long for this system.", ""},
      {"working directory with no room for its separator",
       [&](const TempDir& t) { return workdir(t, limit, ""); },
       "A path is too long for this system.", ""},
      {"working directory past the limit",
       [&](const TempDir& t) { return workdir(t, limit + 1, ""); },
       "Could not get the working directory.", ""},
      {"move-to directory past the limit",
       [&](const TempDir& t) {
         makedir(t / "roms");
         writefile(t / "roms/a.nes", rombytes("deep"));
         std::string rel = deepdir(t / "roms", limit + 1);
         return std::vector<std::string>{"-wroms", "-m" + rel};
       },
       "Could not get the move-to directory.", ""},
      {"renamed path past the limit",
       [&](const TempDir& t) {
         auto args = workdir(t, 3900, "a.nes");
         args.push_back("-r*" + std::string(200, 'x') + ".*");
         return args;
       },
       "Could not move mis-matched .NES file.", missing},
      {"new name past the limit",
       [&](const TempDir& t) {
         makedir(t / "roms");
         writefile(t / "roms/abcdef.nes", rombytes("deep"));
         return std::vector<std::string>{"-wroms", "-r*" + std::string(limit - 4, 'x') + ".*"};
       },
       "The new name of a mis-matched .NES file is too long.", missing, "roms/abcdef.nes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "h.xml", "x");
    std::vector<std::string> args = c.setup(t);
    RunResult r = runkorvaten(t.path(), args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.substr(0, missing.size()), missing);
      EXPECT_EQ(r.out.substr(r.out.size() - kPrompt.size() - 1), "\n" + kPrompt);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.before + errorend(c.message));
    }
    if (!c.stays.empty()) {
      EXPECT_EQ(readfile(t / c.stays), rombytes("deep"));
    }
  }
}
