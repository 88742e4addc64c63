// Mis-matched ROM files renamed by the mask and/or moved; nothing is ever
// overwritten or lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "tests/support/fixtures.h"

namespace {

const char kMoveFailedLine[] = "Error: Could not move mis-matched .NES file.\n";

// A working directory with one found and one mis-matched ROM.
void tworoms(const TempDir& t) {
  writefile(t / "Good.nes", rombytes("good"));
  writefile(t / "Game (U).nes", rombytes("bad"));
  writefile(t / "h.xml", hex8(crcof("good")));
}

}  // namespace

TEST(Mismatch, RenameAndMoveCombinations) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> work;   // files left in the working directory
    std::vector<std::string> moved;  // files in "out"
  } cases[] = {
      {{}, {"Game (U).nes", "Good.nes", "KORVATEN.LOG", "h.xml"}, {}},
      {{"-r*_bad.*"}, {"Game (U)_bad.nes", "Good.nes", "KORVATEN.LOG", "h.xml"}, {}},
      {{"-mout"}, {"Good.nes", "KORVATEN.LOG", "h.xml", "out"}, {"Game (U).nes"}},
      {{"-r*.bad", "-mout"}, {"Good.nes", "KORVATEN.LOG", "h.xml", "out"}, {"Game (U).bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
    TempDir t;
    tworoms(t);
    RunResult r = runkorvaten(t.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(listdir(t.path()), c.work);
    if (!c.moved.empty()) {
      EXPECT_EQ(listdir(t / "out"), c.moved);
      EXPECT_EQ(readfile(t / ("out/" + c.moved[0])), rombytes("bad"));
    }
    EXPECT_EQ(readfile(t / "Good.nes"), rombytes("good"));  // a found ROM is never touched
    // The result line names the entry as it was read.
    EXPECT_NE(r.out.find("MISSING\t0x" + hex8(crcof("bad")) + " Game (U).nes\n"),
              std::string::npos);
  }
}

TEST(Mismatch, ExistingTargetEndsTheRunAndKeepsBothFiles) {
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "with -r" : "without -r");
    TempDir t;
    tworoms(t);
    makedir(t / "out");
    std::string target = rename ? "Game (U)_bad.nes" : "Game (U).nes";
    writefile(t / ("out/" + target), "earlier run");
    std::vector<std::string> args = {"-mout"};
    if (rename) args.push_back("-r*_bad.*");
    RunResult r = runkorvaten(t.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("MISSING\tError: Could not move mis-matched .NES file.\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readfile(t / ("out/" + target)), "earlier run");
    EXPECT_EQ(readfile(t / target), rombytes("bad"));
  }
}

TEST(Mismatch, RefusedMaskLeavesTheFileAndUnusedMaskIsFine) {
  TempDir t;
  tworoms(t);
  RunResult r = runkorvaten(t.path(), {"-rbad.*", "-mout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(t / "Game (U).nes"));
  EXPECT_EQ(listdir(t / "out"), std::vector<std::string>{});

  TempDir clean;
  writefile(clean / "Good.nes", rombytes("good"));
  writefile(clean / "h.xml", hex8(crcof("good")));
  r = runkorvaten(clean.path(), {"-rbad.*"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Mismatch, LoneStarOnDotNesFails) {
  TempDir t;
  writefile(t / ".nes", rombytes("bad"));
  writefile(t / "h.xml", "x");
  RunResult r = runkorvaten(t.path(), {"-r*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Could not move mis-matched .NES file."), std::string::npos);
  EXPECT_EQ(readfile(t / ".nes"), rombytes("bad"));
}

TEST(Mismatch, RelativeMoveDirIsMadeInsideTheWorkingDirectory) {
  TempDir t;
  makedir(t / "roms");
  writefile(t / "roms/a.nes", rombytes("bad"));
  writefile(t / "h.xml", "x");
  RunResult r = runkorvaten(t.path(), {"-wroms", "-mbad"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(exists(t / "roms/bad/a.nes"));
  EXPECT_FALSE(exists(t / "bad"));
}

// Renamed files that keep a ROM extension must not be met again as new
// entries: each file is handled once and counted once. Thirty files are all
// read from the directory before the first rename; 3000 are many times the
// readers' window and the directory reading's own buffer, so the renamed
// names come up in the enumeration while the run goes on.
TEST(Mismatch, EachFileIsHandledOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string suffix;
    int files;
  } cases[] = {
      {{"-r*_bad.*"}, "_bad.nes", 30},
      {{"-r*.*_bad"}, ".nes_bad", 30},
      {{"-r*_bad.*", "-m."}, "_bad.nes", 30},
      {{"-r*_bad.*"}, "_bad.nes", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + ", " + std::to_string(c.files) + " files");
    TempDir t;
    for (int i = 0; i < c.files; ++i)
      writefile(t / ("g" + std::to_string(i) + ".nes"), rombytes(std::to_string(i)));
    writefile(t / "h.xml", "x");
    RunResult r = runkorvaten(t.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
    const std::string last = reportline(c.files, c.files, false, crcof(std::to_string(0)), "");
    EXPECT_NE(r.out.find(last.substr(0, last.find('\t'))), std::string::npos);
    EXPECT_EQ(static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n')), c.files + 3);
    // Each file once under its new name, and nothing else.
    std::vector<std::string> want = {"KORVATEN.LOG", "h.xml"};
    for (int i = 0; i < c.files; ++i) want.push_back("g" + std::to_string(i) + c.suffix);
    std::sort(want.begin(), want.end());
    const std::vector<std::string> got = listdir(t.path());
    std::vector<std::string> wrong;
    std::set_symmetric_difference(got.begin(), got.end(), want.begin(), want.end(),
                                  std::back_inserter(wrong));
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " names differ, the first " << wrong[0];
  }
}

TEST(Mismatch, MoveAcrossFileSystemsKeepsTheBytes) {
  TempDir t;
  if (!otherfsdiffers(t.path())) GTEST_SKIP() << otherfs() << " is not a separate file system here";
  std::string other = otherfs() + "/korvaten-move-" + std::to_string(::getpid());
  std::string body(300000, 'z');
  writefile(t / "a.nes", rombytes(body));
  writefile(t / "h.xml", "x");
  // A time every file system holds exactly (FAT: even seconds).
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "a.nes").c_str(), times, 0), 0);
  RunResult r = runkorvaten(t.path(), {"-m" + hostpath(other)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(exists(t / "a.nes"));
  EXPECT_EQ(readfile(other + "/a.nes"), rombytes(body));
  struct stat st;
  ASSERT_EQ(::stat((other + "/a.nes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  ::unlink((other + "/a.nes").c_str());
  ::rmdir(other.c_str());
}

// A link named like a ROM moves as a link to another file system too, as on
// its own: made anew there with the same text, the old one removed, and the
// file it leads to never copied nor touched.
TEST(Mismatch, LinkMovesAsALinkAcrossFileSystems) {
  if (underrunner()) GTEST_SKIP() << "POSIX links";
  TempDir t;
  if (!otherfsdiffers(t.path())) GTEST_SKIP() << otherfs() << " is not a separate file system here";
  std::string other = otherfs() + "/korvaten-link-" + std::to_string(::getpid());
  writefile(t / "real.bin", rombytes("through a link"));
  writefile(t / "h.xml", "x");
  if (::symlink("real.bin", (t / "link.nes").c_str()) != 0)
    GTEST_SKIP() << "this file system holds no symbolic links";
  makedir(other);
  if (::symlink("real.bin", (other + "/probe").c_str()) != 0) {
    ::rmdir(other.c_str());
    GTEST_SKIP() << otherfs() << " holds no symbolic links";
  }
  ::unlink((other + "/probe").c_str());
  ::rmdir(other.c_str());
  RunResult r = runkorvaten(t.path(), {"-m" + other});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(exists(t / "link.nes"));
  EXPECT_EQ(readfile(t / "real.bin"), rombytes("through a link"));
  char text[64] = {};
  EXPECT_EQ(::readlink((other + "/link.nes").c_str(), text, sizeof text - 1), 8);
  EXPECT_STREQ(text, "real.bin");
  EXPECT_EQ(listdir(other), std::vector<std::string>{"link.nes"});
  ::unlink((other + "/link.nes").c_str());
  ::rmdir(other.c_str());
}

// A target that is the very file, named another way, is the file renamed or
// moved onto itself: the run succeeds and nothing changes.
TEST(Mismatch, TargetThatIsTheFileItselfIsSuccess) {
  const std::vector<std::vector<std::string>> cases = {
      {"-r./*.*"}, {"-r*.*", "-m./"}, {"-m."}, {"-r./*.*", "-m../roms"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    TempDir t;
    makedir(t / "roms");
    writefile(t / "roms/Game.nes", rombytes("bad"));
    writefile(t / "roms/Other.nes", rombytes("worse"));
    writefile(t / "h.xml", "x");
    std::vector<std::string> all = {"-wroms"};
    for (const std::string& a : args) all.push_back(hostpath(a));
    RunResult r = runkorvaten(t.path(), all);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(listdir(t / "roms"), (std::vector<std::string>{"Game.nes", "Other.nes"}));
    EXPECT_EQ(readfile(t / "roms/Game.nes"), rombytes("bad"));
    EXPECT_NE(r.out.find("    2 /     2 (100%) - MISSING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("    3 /     2"), std::string::npos) << r.out;
  }
}

// A name as long as the file system takes moves across file systems too:
// its temporary copy takes a short name when the suffix does not fit.
TEST(Mismatch, LongNamesMoveAcrossFileSystemsWhileTheirCopysNameFits) {
  if (underrunner()) GTEST_SKIP() << "POSIX name lengths";
  TempDir probe;
  if (!otherfsdiffers(probe.path()))
    GTEST_SKIP() << otherfs() << " is not a separate file system here";
  // The copy under way is "<name>.<16 hex>.part", 22 bytes longer: a name
  // that cannot take that within NAME_MAX is not moved, and stays whole.
  struct Case {
    std::size_t length;
    bool moved;
  } cases[] = {{233, true}, {234, false}, {255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TempDir t;
    const std::string name = std::string(c.length - 4, 'g') + ".nes";
    std::string other = otherfs() + "/korvaten-long-" + std::to_string(::getpid());
    writefile(t / name, rombytes("long"));
    writefile(t / "h.xml", "x");
    RunResult r = runkorvaten(t.path(), {"-m" + other});
    if (c.moved) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(listdir(other), std::vector<std::string>{name});
      EXPECT_EQ(readfile(other + "/" + name), rombytes("long"));
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("Error: Could not move mis-matched .NES file."), std::string::npos)
          << r.out;
      EXPECT_EQ(listdir(other), std::vector<std::string>{});
      EXPECT_EQ(readfile(t / name), rombytes("long"));
    }
    ::unlink((other + "/" + name).c_str());
    ::rmdir(other.c_str());
  }
}

// A name the file system cannot hold is never asked for: fusefat answers a
// rename to one by dropping the file. The target's name, and a temporary
// name a step needs (the ".case" step of a new letter case where case is
// ignored, 22 bytes longer; a reservation, 14), fail before the file is
// touched.
TEST(Mismatch, NamesLongerThanTheFileSystemHoldsAreNeverAskedFor) {
  if (underrunner()) GTEST_SKIP() << "POSIX name lengths";
  TempDir probe;
  const bool folded = ignorescase(probe.path());
  // Where RENAME_NOREPLACE is refused (FUSE: ntfs-3g, the FAT cards) the
  // target's name is reserved first, 14 characters longer.
  const bool reserves = refusesnoreplace(probe.path());
  struct Case {
    std::size_t length;  // of the ROM's name, ".nes" included
    const char* mask;
    bool renamed;
  } cases[] = {
      // 241 bytes renamed, and its reservation (14 bytes longer, where the
      // file system has no rename that refuses to replace) fits too.
      {237, "-r*_bad.*", true}, {252, "-r*_bad.*", false}, {255, "-r*_bad.*", false},
      {233, "-r*.NES", true},   {234, "-r*.NES", !folded}, {255, "-r*.NES", !folded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + c.mask);
    TempDir t;
    const std::string stem(c.length - 4, 'N');
    const std::string name = stem + ".nes";
    writefile(t / name, rombytes("long"));
    writefile(t / "h.xml", "x");
    RunResult r = runkorvaten(t.path(), {c.mask});
    const std::string renamed =
        std::string(c.mask) == "-r*_bad.*" ? stem + "_bad.nes" : stem + ".NES";
    if (c.renamed && (!reserves || renamed.size() + 14 <= 255)) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(readfile(t / renamed), rombytes("long"));
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("Error: Could not move mis-matched .NES file."), std::string::npos)
          << r.out;
      EXPECT_EQ(listdir(t.path()), (std::vector<std::string>{"KORVATEN.LOG", name, "h.xml"}));
      EXPECT_EQ(readfile(t / name), rombytes("long"));
    }
  }
}

// A mask that changes only the letter case gives the file the new case, as
// Windows renames it, also where the file system ignores case (FAT, exFAT);
// where it does, a file that differs in case alone is a taken target there,
// and is never replaced.
TEST(Mismatch, NewLetterCaseAndTargetsInAnotherCase) {
  if (underrunner()) GTEST_SKIP() << "Wine keeps the old case (docs/windows.md)";
  {
    TempDir t;
    writefile(t / "game.nes", rombytes("bad"));
    writefile(t / "h.xml", "x");
    RunResult r = runkorvaten(t.path(), {"-r*.NES"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(listdir(t.path()), (std::vector<std::string>{"KORVATEN.LOG", "game.NES", "h.xml"}));
    EXPECT_EQ(readfile(t / "game.NES"), rombytes("bad"));
  }
  TempDir t;
  writefile(t / "game.nes", rombytes("bad"));
  writefile(t / "h.xml", "x");
  makedir(t / "out");
  writefile(t / "out/GAME.NES", "earlier run");
  const bool folds = ignorescase(t.path());
  RunResult r = runkorvaten(t.path(), {"-mout"});
  EXPECT_EQ(readfile(t / "out/GAME.NES"), "earlier run");
  if (folds) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("MISSING\tError: Could not move mis-matched .NES file.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readfile(t / "game.nes"), rombytes("bad"));
    EXPECT_EQ(listdir(t / "out"), std::vector<std::string>{"GAME.NES"});
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readfile(t / "out/game.nes"), rombytes("bad"));
  }
}

// Hard links of a mis-matched ROM. Renamed onto its own name while another
// link of it lives elsewhere, the file stays as it is, both links with it.
// A target that is another link of the same file is a target that is there:
// the move message, and both names stay (a rename(2) of one link onto the
// other would do nothing and succeed; removing the source would leave one
// name of two). Moved into a folder that holds a link of it, the same,
// whether or not the two folders' paths are as long as each other.
TEST(Mismatch, HardLinksOfTheRom) {
  // Wine takes a Linux hard link for a plain file, and its rename onto
  // another link of the same file is Linux's, which does nothing.
  if (underrunner()) GTEST_SKIP() << "POSIX hard links";
  struct Case {
    const char* what;
    const char* work;               // the working directory, under t
    const char* link;               // the other link, under t
    std::vector<std::string> args;  // after -w; "@" stands for t
    bool fails;
  } cases[] = {
      {"own name, a link elsewhere", "roms", "keep/Game.nes", {"-r*.nes"}, false},
      {"onto a linked name", "roms", "roms/Game.bad", {"-r*.bad"}, true},
      {"into a folder with a link", "roms", "out/Game.nes", {"-m@/out"}, true},
      {"folders of one length", "roms", "moms/Game.nes", {"-m@/moms"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    if (!haslinks(t.path())) GTEST_SKIP() << t.path() << " takes no hard links";
    makedir(t / c.work);
    const std::string link = t / c.link;
    makedir(link.substr(0, link.rfind('/')));
    const std::string rom = t / (std::string(c.work) + "/Game.nes");
    writefile(rom, rombytes("bad"));
    ASSERT_EQ(::link(rom.c_str(), link.c_str()), 0) << link;
    writefile(t / "h.xml", "x");
    std::vector<std::string> args = {"-w" + hostpath(t / c.work)};
    for (std::string a : c.args) {
      if (const std::size_t at = a.find('@'); at != std::string::npos)
        a = a.substr(0, at) + hostpath(t.path()) + a.substr(at + 1);
      args.push_back(a);
    }
    const RunResult r = runkorvaten(t.path(), args);
    if (c.fails) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(kMoveFailedLine), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
    }
    // Both names stay, one file.
    struct stat a, b;
    const bool own = ::lstat(rom.c_str(), &a) == 0, other = ::lstat(link.c_str(), &b) == 0;
    EXPECT_TRUE(own) << "the ROM's own name is gone";
    EXPECT_TRUE(other) << "the other link is gone";
    if (!own || !other) continue;
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(readfile(rom), rombytes("bad"));
  }
}
