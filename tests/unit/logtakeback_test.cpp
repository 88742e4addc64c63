// Taking a line back off the log: only while the log still ends with it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "tests/support/fixtures.h"

TEST(LogTakeBack, OnlyWhileNobodyHasAppendedSince) {
  struct Case {
    const char* what;
    std::string other;  // what another writer appends after our line
    bool takenBack;
    std::string left;
  } cases[] = {
      {"nobody appended", "", true, "head\r\nline: "},
      {"another run appended", "theirs\r\n", false, "head\r\nline: result\r\ntheirs\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string path = t / "KORVATEN.LOG";
    writefile(path, "head\r\n");
    const int fd = platopenlog(path.c_str());
    ASSERT_GE(fd, 0);
    const std::string line = "line: result\r\n";
    std::size_t written = 0;
    ASSERT_TRUE(platwritelog(fd, line.data(), line.size(), &written));
    EXPECT_EQ(written, line.size());
    // Taken before anyone else can write, so it marks where our own line stops: 6 bytes of head
    // plus 14 of the line give 20.
    const long long end = platlogend(fd);
    EXPECT_EQ(end, 6 + static_cast<long long>(line.size()));
    if (!c.other.empty()) {
      // A second descriptor in append mode plays the other run: its 8 bytes land after offset 20,
      // so the file grows to 28 and the remembered end is stale.
      const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(other, 0);
      ASSERT_EQ(::write(other, c.other.data(), c.other.size()),
                static_cast<ssize_t>(c.other.size()));
      ::close(other);
    }
    // The last 8 bytes are "result\r\n", so cutting from 20 to 12 leaves "line: " standing; with a
    // stale end the file must stay whole.
    EXPECT_EQ(plattakeback(fd, end, end - 8), c.takenBack);
    platclose(fd);
    EXPECT_EQ(readfile(path), c.left);
  }
}
