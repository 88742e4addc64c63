// Taking a line back off the log: only while the log still ends with it and
// no other run holds the log (so none can append during the cut).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "tests/support/fixtures.h"

TEST(LogTakeBack, OnlyWhileNobodyElseHoldsOrHasAppended) {
  struct Case {
    const char* what;
    std::string other;  // what another writer appends after our line
    bool otherHolds;    // another run holds the log (flock LOCK_SH)
    bool takenBack;
    std::string left;
  } cases[] = {
      {"nobody appended, nobody else holds the log", "", false, true, "head\r\nline: "},
      {"another run appended and ended", "theirs\r\n", false, false,
       "head\r\nline: result\r\ntheirs\r\n"},
      {"another run holds the log, nothing appended yet", "", true, false,
       "head\r\nline: result\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string path = t / "KORVATEN.LOG";
    writefile(path, "head\r\n");
    const int fd = platopenlog(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platholdlog(fd));
    const std::string line = "line: result\r\n";
    std::size_t written = 0;
    long long end = -1;
    ASSERT_TRUE(platwritelogend(fd, line.data(), line.size(), &written, &end));
    EXPECT_EQ(written, line.size());
    EXPECT_EQ(end, 6 + static_cast<long long>(line.size()));
    const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    if (c.otherHolds) {
      ASSERT_EQ(::flock(other, LOCK_SH), 0);
    }
    if (!c.other.empty()) {
      ASSERT_EQ(::write(other, c.other.data(), c.other.size()),
                static_cast<ssize_t>(c.other.size()));
    }
    EXPECT_EQ(plattakeback(fd, end, end - 8), c.takenBack);
    ::close(other);
    platclose(fd);
    EXPECT_EQ(readfile(path), c.left);
  }
}
