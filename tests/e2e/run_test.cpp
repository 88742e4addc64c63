// The validation run end to end: the built program in a temporary directory.
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "tests/support/fixtures.h"

// Beta.NES shows that the extension matches in either case, and readme.txt must not count: the
// total in the report stays 3.
TEST(Run, ThreeFilesReportFoundAndMissing) {
  TempDir t;
  std::string a = "alpha body", b = "beta body", g = "gamma body";
  writefile(t / "Alpha.nes", rombytes(a));
  writefile(t / "Beta.NES", rombytes(b));
  writefile(t / "Gamma.nes", rombytes(g));
  writefile(t / "readme.txt", "not a rom");
  // Lower-case digits in the hash file match as well.
  std::string lowerG = hex8(crcof(g));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lowerG) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  writefile(t / "good.xml",
            "<rom crc=\"" + hex8(crcof(a)) + "\"/>\r\n<rom crc=\"" + lowerG + "\"/>\r\n");

  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The order of the lines is the directory's; check each line's form.
  for (auto [name, body, found] :
       {std::tuple{"Alpha.nes", a, true}, {"Beta.NES", b, false}, {"Gamma.nes", g, true}}) {
    std::string line =
        std::string(found ? "FOUND\t" : "MISSING\t") + "0x" + hex8(crcof(body)) + " " + name + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // The percentage is cut, not rounded: 2 of 3 is 66.67 and prints as 66. The counts are padded to
  // five places and the percentage to three.
  EXPECT_NE(r.out.find("    1 /     3 ( 33%) - "), std::string::npos);
  EXPECT_NE(r.out.find("    2 /     3 ( 66%) - "), std::string::npos);
  EXPECT_NE(r.out.find("    3 /     3 (100%) - "), std::string::npos);
  // The 32 characters are two line ends and the 30 of the prompt: the first ends the last report
  // line, the second makes the empty line.
  EXPECT_EQ(r.out.substr(r.out.size() - 32), "\n\n" + kPrompt);
  // The log holds the header, the same report with CR LF, then three empty lines.
  std::string log = readfile(t / "KORVATEN.LOG");
  // Takes off the prompt and the empty line before it but keeps the line end of the last report
  // line, which the log has too.
  std::string report = r.out.substr(0, r.out.size() - kPrompt.size() - 1);
  EXPECT_EQ(log, kHeader + crlf(report) + "\r\n\r\n\r\n");
  // A second run appends its own block.
  runkorvaten(t.path(), {});
  // Equality with the doubled text also means that nothing in a block, its header included, may
  // differ from run to run.
  EXPECT_EQ(readfile(t / "KORVATEN.LOG"), log + log);
}

// A hash file of some MiB is read and indexed on every core the run may use
// (on one core by the run's thread alone), in pieces of 256 KiB: a checksum
// whose first digit ends a piece, one in lower case, one after a zero byte
// (the text ends there) and one listed nowhere are reported as one thread
// reports them.
TEST(Run, LargeHashFileOnEveryCore) {
  TempDir t;
  std::string across = "across", lower = "lower", ended = "ended", none = "none";
  for (const std::string& body : {across, lower, ended, none})
    writefile(t / (body + ".nes"), rombytes(body));
  // DAT-like lines of md5- and sha1-long digit runs, from a fixed sequence.
  std::string text;
  unsigned state = 7;
  while (text.size() < (std::size_t{6} << 20)) {
    text += "<rom size=\"40976\" md5=\"";
    for (int k = 0; k < 72; ++k) {
      state = state * 1103515245u + 12345u;
      text += "0123456789ABCDEF"[(state >> 16) & 15];
      if (k == 31) text += "\" sha1=\"";
    }
    text += "\"/>\n";
  }
  std::string low = hex8(crcof(lower));
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text.replace((std::size_t{256} << 10) - 7, 8, hex8(crcof(across)));
  text.replace(std::size_t{3} << 19, 8, low);
  text[(std::size_t{5} << 19) - 1] = '\0';
  text.replace((std::size_t{5} << 19) + 1000, 8, hex8(crcof(ended)));
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(upper.find(hex8(crcof(none))), std::string::npos);
  ASSERT_EQ(upper.substr(0, std::size_t{5} << 19).find(hex8(crcof(ended))), std::string::npos);
  writefile(t / "big.xml", text);

  RunResult r = runkorvaten(t.path(), {"-fbig.xml"});
  EXPECT_EQ(r.status, 0);
  for (auto [body, found] :
       {std::pair{across, true}, {lower, true}, {ended, false}, {none, false}}) {
    std::string line = std::string(found ? "FOUND\t" : "MISSING\t") + "0x" + hex8(crcof(body)) +
                       " " + body + ".nes\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
}

// The help wins over a working directory that does not exist and an unknown option, whichever side
// of -? they stand on. The run ends with status 0 before it creates a log.
TEST(Run, HelpScreenAndNoLog) {
  TempDir t;
  RunResult r = runkorvaten(t.path(), {"-wnowhere", "-?", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nKORVATEN v1.0\n\n"
            "Usage:  korvaten [-?] | [-w<dir>] [-m<dir>] [-r<mask>] [-f<name>]\n\n"
            "    -?          show this help\n"
            "    -w<dir>     working directory (default: current working directory)\n"
            "    -m<dir>     move mis-matched rom(s) to a different directory (optional)\n"
            "    -r<mask>    rename mis-matched rom(s) (eg: *_bad.* | *.bad)  (optional)\n"
            "    -f<name>    file containing valid CRC-32 hashes of known good roms\n"
            "                (default: the first file that matches *.xml)\n"
            "\n\n" +
                std::string(kPrompt));
  EXPECT_FALSE(exists(t / "KORVATEN.LOG"));
}

// All 200 files have the same listed body, so every line says FOUND and the directory's order does
// not matter to the checks.
TEST(Run, PercentagesTruncateAndWiden) {
  TempDir t;
  for (int i = 0; i < 200; ++i) writefile(t / ("r" + std::to_string(i) + ".nes"), rombytes("x"));
  writefile(t / "h.xml", hex8(crcof("x")));
  RunResult r = runkorvaten(t.path(), {});
  EXPECT_EQ(r.status, 0);
  // 1 of 200 is 0.5 percent and prints as 0; 133 of 200 is 66.5 and prints as 66.
  EXPECT_NE(r.out.find("    1 /   200 (  0%) - FOUND\t"), std::string::npos);
  EXPECT_NE(r.out.find("    2 /   200 (  1%) - "), std::string::npos);
  EXPECT_NE(r.out.find("  133 /   200 ( 66%) - "), std::string::npos);
  EXPECT_NE(r.out.find("  200 /   200 (100%) - "), std::string::npos);
}

// The first 16 bytes are left out of the checksum, and a file with nothing after them gives 0,
// even one shorter than the header. The bodies of 0x1A, CR and CR LF would come out wrong if
// Windows read the file in text mode, and 8193 is one byte more than 8 KiB.
TEST(Run, ChecksumSkipsTheHeaderExactly) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t crc;
  } cases[] = {
      {"check value", std::string(16, '\xff') + "123456789", 0xCBF43926u},
      {"one byte", "N", 0},
      {"header only", std::string(16, 'N'), 0},
      {"block and one", rombytes(std::string(8193, '\x1a')), crcof(std::string(8193, '\x1a'))},
      {"two megabytes and CR LF", rombytes(std::string(2 << 20, '\r') + "\r\n"),
       crcof(std::string(2 << 20, '\r') + "\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writefile(t / "x.nes", c.bytes);
    // Lists no checksum, so each file is reported as MISSING with the value computed for it.
    writefile(t / "h.xml", "none");
    RunResult r = runkorvaten(t.path(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("MISSING\t0x" + hex8(c.crc) + " x.nes\n"), std::string::npos) << r.out;
  }
}

TEST(Run, WorkingDirectoryAndHashFileOptions) {
  TempDir t;
  makedir(t / "roms");
  makedir(t / "dats");
  writefile(t / "roms/a.nes", rombytes("a"));
  // Both hash files list the ROM, so FOUND shows that the name given with -f led to an existing
  // file. With -wroms, "../dats" leads from roms back to t/dats; taken from the start directory it
  // would point outside t.
  writefile(t / "dats/list.dat", hex8(crcof("a")));
  writefile(t / "top.dat", hex8(crcof("a")));
  struct Case {
    std::vector<std::string> args;
    const char* verdict;
  } cases[] = {
      {{"-wroms", "-ftop.dat"}, "FOUND\t"},  // bare name: the start directory
      {{"-wroms", "-f" + hostpath("../dats/list.dat")},
       "FOUND\t"},  // relative to the working directory
      {{"-w" + hostpath(t / "roms"), "-f" + hostpath(t / "dats/list.dat")}, "FOUND\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = runkorvaten(t.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string(c.verdict) + "0x" + hex8(crcof("a")) + " a.nes"),
              std::string::npos)
        << r.out;
  }
  // The log lies in the start directory, not the working directory.
  EXPECT_TRUE(exists(t / "KORVATEN.LOG"));
  EXPECT_FALSE(exists(t / "roms/KORVATEN.LOG"));
}

// Taken together the cases ask for a lower-case "xml" somewhere after the last dot: "list.oldxml"
// and "list.xmlx" pass, while "list.xml.bak" has "bak" there and "xml" has no dot.
TEST(Run, DefaultHashFileSearch) {
  struct Case {
    std::vector<std::string> names;  // hash-file candidates holding the checksum
    int status;
  } cases[] = {
      {{"list.XML", "list.Xml", "list.xml.bak", "xml"}, 1},  // none matches
      {{"list.xmlx"}, 0},
      {{"list.oldxml"}, 0},
      {{".xml"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    TempDir t;
    writefile(t / "a.nes", rombytes("a"));
    // Every candidate holds the right checksum, so status 1 can only mean that none was picked.
    for (auto& n : c.names) writefile(t / n, hex8(crcof("a")));
    RunResult r = runkorvaten(t.path(), {});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 1) {
      EXPECT_NE(r.out.find("Error: Could not open the hash file.\n\n"), std::string::npos);
    }
  }
}

TEST(Run, ReaderThatGoesAwayDoesNotStopTheRun) {
  if (underrunner()) GTEST_SKIP() << "POSIX pipes and signals";
  TempDir t;
  for (int i = 0; i < 50; ++i) writefile(t / ("r" + std::to_string(i) + ".nes"), rombytes("x"));
  // No ROM is listed, so all 50 are moved to bad and each one has a line to write to the closed
  // pipe.
  writefile(t / "h.xml", "none");
  const char* bin = std::getenv("KORVATEN_BIN");
  // An empty KORVATEN_BIN counts as unset, and the path built into the test is used.
  std::string program = bin && *bin ? bin : KORVATEN_E2E_BIN;
  // The reader closes its end at once; every file is still checked and logged.
  std::string command = "bash -c 'cd \"" + t.path() + "\" && \"" + program +
                        "\" -mbad </dev/null | true; exit ${PIPESTATUS[0]}'";
  // std::system uses sh, which need not know PIPESTATUS, so the pipeline runs in bash. Its exit
  // passes on the program's own status instead of that of true; a program ended by SIGPIPE would
  // show as 128 + 13 = 141.
  int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listdir(t / "bad").size(), 50u);
  // The line for file 50 in the log shows that the run went on to the end after its output had
  // gone.
  EXPECT_NE(readfile(t / "KORVATEN.LOG").find("   50 /    50 (100%) - MISSING\t"),
            std::string::npos);
}
