// Test entry point: standard input is /dev/null, so a key wait inside the
// code under test (error, help) never blocks a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/fixtures.h"

namespace {

// A Windows build's runner set up once for the whole suite (preparerunner).
class RunnerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    preparerunner();
    checkrunnerkeepsthepid();
  }
  void TearDown() override { finishrunner(); }
};

}  // namespace

int main(int argc, char** argv) {
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd >= 0 && fd != STDIN_FILENO) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  // Death tests re-run this program by default; --gtest_death_test_style=fast
  // (fork only) serves where it cannot be re-run, as under qemu-aarch64.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new RunnerEnvironment);
  return RUN_ALL_TESTS();
}
