/*
 * Feeds small command lines to readoptions and compares the settings it fills in. The tests go
 * through parse, which builds the argv and hands back the settings. Where readoptions ends the
 * process instead of returning, the call sits inside EXPECT_EXIT, so the test run itself survives.
 */
#include <cstring>
#include <string>
#include <vector>

#include "run/run.h"
#include "tests/support/fixtures.h"

namespace {

RunSettings parse(std::vector<std::string> args) {
  args.insert(args.begin(), "korvaten");
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so the program name has to be inserted first: a
  // later insertion could move them.
  for (auto& a : args) argv.push_back(a.data());
  RunSettings s;
  // Options that are not given must read as empty strings and zero flags, which the table relies
  // on.
  std::memset(&s, 0, sizeof s);
  readoptions(static_cast<int>(argv.size()), argv.data(), s);
  return s;
}

}  // namespace

TEST(ReadOptions, FirstNonEmptyValueWins) {
  // An empty value does not claim its option, so -w then -wB gives B; a value must be attached, so
  // -w then A gives nothing.
  struct Case {
    std::vector<std::string> args;
    const char* work;
    const char* move;
    const char* mask;
    const char* hash;
  } cases[] = {
      {{}, "", "", "", ""},
      {{"-wA", "-wB"}, "A", "", "", ""},
      {{"-w", "-wB"}, "B", "", "", ""},
      {{"-w", "A"}, "", "", "", ""},
      {{"-W", "-F", "-h", "/?", "--help", "-", ""}, "", "", "", ""},
      {{"-mout", "-r*_bad.*", "-fdat/list.xml"}, "", "out", "*_bad.*", "dat/list.xml"},
      {{"-wmy games", "-r*.bad", "-r*.x"}, "my games", "", "*.bad", ""},
      {{"-wx"}, "x", "", "", ""},
      {{"-m-r", "-r-m"}, "", "-r", "-m", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    RunSettings s = parse(c.args);
    EXPECT_STREQ(s.workDir, c.work);
    EXPECT_STREQ(s.moveDir, c.move);
    EXPECT_STREQ(s.renameMask, c.mask);
    EXPECT_STREQ(s.hashName, c.hash);
    // A flag is set exactly when its value is non-empty.
    EXPECT_EQ(s.haveWorkDir, *c.work != '\0');
    EXPECT_EQ(s.haveMoveDir, *c.move != '\0');
    EXPECT_EQ(s.haveRenameMask, *c.mask != '\0');
    EXPECT_EQ(s.haveHashName, *c.hash != '\0');
  }
}

TEST(ReadOptions, LongestValueFits) {
  // One byte of the field is left for the terminating zero.
  std::string fits(kPathSize - 1, 'a');
  RunSettings s = parse({"-w" + fits});
  EXPECT_EQ(std::string(s.workDir), fits);
}

// Suites whose tests end the process are named *DeathTest, as GoogleTest
// has it: they run first, and the emulated i686 run leaves them out.
TEST(ReadOptionsDeathTest, LongerValueIsRefused) {
  std::string longer(kPathSize, 'a');
  EXPECT_EXIT(parse({"-r" + longer}), testing::ExitedWithCode(1), "");
}

TEST(ReadOptionsDeathTest, HelpEndsWithStatusZero) {
  EXPECT_EXIT(parse({"-wA", "-?x", "-wB"}), testing::ExitedWithCode(0), "");
}
