/*
 * Checks how applymask fills a kPathSize buffer with a new file name made from a mask and an old
 * name. Accepted masks are compared with the exact result, while refused masks and overlong
 * results must end the process with status 1, which the death tests observe in a child process.
 */
#include <string>

#include "mismatch/mismatch.h"
#include "tests/support/fixtures.h"

// The rows fit a name cut at its first dot: "a.b.c.NES" gives "a" and "b.c.NES", and "*_bad.*"
// joins them as "a" + "_bad." + "b.c.NES".
TEST(ApplyMask, WorkedExamples) {
  struct Case {
    const char* mask;
    const char* name;
    const char* result;
  } cases[] = {
      {"*_bad.*", "Game (U).nes", "Game (U)_bad.nes"},
      {"*_bad.*", "Game 1.1.nes", "Game 1_bad.1.nes"},
      {"*_bad.*", "a.b.c.NES", "a_bad.b.c.NES"},
      {"*.bad", "Game (U).nes", "Game (U).bad"},
      {"*.bad", "Game 1.1.nes", "Game 1.bad"},
      {"*.bad", "a.b.c.NES", "a.bad"},
      {"*", "Game (U).nes", "Game (U)"},
      {"*", "Game 1.1.nes", "Game 1"},
      {"*_bad", "Game (U).nes", "Game (U)_bad"},
      {"bad_*.*", "Game (U).nes", "bad_Game (U).nes"},
      {"bad_*", "Game (U).nes", "bad_Game (U)"},
      {"bad*", "Game (U).nes", "badGame (U)"},
      {"*.*", "Game 1.1.nes", "Game 1.1.nes"},
      {"*.*_bad", "Game (U).nes", "Game (U).nes_bad"},
      {"*.bak*", "Game (U).nes", "Game (U).baknes"},
      {"*.b*d", "Game (U).nes", "Game (U).bnesd"},
      {"*.a*b*", "Game (U).nes", "Game (U).a*bnes"},
      {"x*y*z", "Game (U).nes", "xGame (U)y*z"},
      {"*a*b.*", "Game (U).nes", "Game (U)a*b.nes"},
      {"**", "Game (U).nes", "Game (U)*"},
      {"a.*.b", "Game (U).nes", "a.Game (U).b"},
      {"x.*_bad.*", "Game (U).nes", "x.Game (U)_bad.nes"},
      {"*.x.*", "Game (U).nes", "Game (U).nes.*"},
      {"*_a.b.*", "Game (U).nes", "Game (U)_a.nes.*"},
      {"*_a.b.*", "Game 1.1.nes", "Game 1_a.1.nes.*"},
      {"*.bad.*", "Game (U).nes", "Game (U).nesad.*"},
      {"*..*", "Game (U).nes", "Game (U).nes*"},
      {"*.x.y", "Game (U).nes", "Game (U).x.y"},
      {"*.*.bad", "Game (U).nes", "Game (U).*.bad"},
      {"*.", "Game (U).nes", "Game (U)."},
      {"*", ".nes", ""},
  };
  char out[kPathSize];
  for (const Case& c : cases) {
    // The rows share one check, so the trace tells which mask and name failed.
    SCOPED_TRACE(std::string(c.mask) + " on " + c.name);
    applymask(c.mask, c.name, out);
    EXPECT_STREQ(out, c.result);
  }
}

// ".nes" covers an empty part before the dot, and "x.y.z.NES" a rest that has dots of its own.
TEST(ApplyMask, EveryNameUnchangedByStarDotStar) {
  char out[kPathSize];
  for (const char* name : {"a.nes", ".nes", "x.y.z.NES", "Game (U) [!].nes"}) {
    applymask("*.*", name, out);
    EXPECT_STREQ(out, name);
  }
}

TEST(ApplyMask, LongestMaskIsUsedWhole) {
  // The longest value an option holds, on the name whose base is empty.
  std::string mask = "*" + std::string(kPathSize - 2, 'x');
  char out[kPathSize];
  applymask(mask.c_str(), ".nes", out);
  // The star gives way to the empty base, leaving kPathSize - 2 characters, which fit together
  // with the closing null.
  EXPECT_EQ(std::string(out), mask.substr(1));
}

TEST(ApplyMaskDeathTest, RefusedMasksEndTheRun) {
  // The last two masks have no star; the first two have one only after the dot, at the very end.
  for (const char* mask : {"bad.*", ".*", "bad.nes", "bad"}) {
    SCOPED_TRACE(mask);
    char out[kPathSize];
    EXPECT_EXIT(applymask(mask, "Game (U).nes", out), testing::ExitedWithCode(1), "");
  }
}

TEST(ApplyMaskDeathTest, NameThatDoesNotFitEndsTheRun) {
  // Here the star becomes the four characters of "Game", so the result needs kPathSize + 2
  // characters before its closing null.
  std::string mask = "*" + std::string(kPathSize - 2, 'x');
  char out[kPathSize];
  EXPECT_EXIT(applymask(mask.c_str(), "Game.nes", out), testing::ExitedWithCode(1), "");
}
