// readoptions on any argument list: nothing written past a field, the help
// on "-?", the too-long message for a value that does not fit, and
// otherwise exactly the fields and flags the option rules give.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/stubs.h"
#include "run/run.h"

namespace {

struct Expected {
  std::string field[4];
  int flag[4] = {0, 0, 0, 0};
  bool help = false;
  bool tooLong = false;
};

// The option rules, written out once more.
Expected reference(const std::vector<std::string>& args) {
  Expected e;
  const char letters[4] = {'w', 'm', 'r', 'f'};
  for (const std::string& a : args) {
    std::string option = a.substr(0, 2);
    if (option == "-?") {
      e.help = true;
      return e;
    }
    for (int i = 0; i < 4; ++i) {
      if (option != std::string("-") + letters[i]) continue;
      if (!e.flag[i] && a.size() > 2) {
        if (a.size() - 2 >= kPathSize) {
          e.tooLong = true;
          return e;
        }
        e.field[i] = a.substr(2);
        e.flag[i] = 1;
      }
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by zero bytes.
  std::vector<std::string> args;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at <= input.size() && args.size() < 64;) {
    std::size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  // Each argument in its own exact-size heap block, as the start-up code
  // hands them over.
  std::vector<char*> argv;
  argv.push_back(strdup("korvaten"));
  for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
  argv.push_back(nullptr);

  RunSettings* settings = static_cast<RunSettings*>(std::calloc(1, sizeof(RunSettings)));
  Expected e = reference(args);
  bool help = false;
  std::string ended;
  try {
    readoptions(static_cast<int>(argv.size() - 1), argv.data(), *settings);
  } catch (const HelpShown&) {
    help = true;
  } catch (const RunEnded& r) {
    ended = r.message;
  }
  std::string console = takeconsole();
  if (help != e.help) std::abort();
  if (help && console.rfind("\nKORVATEN v1.0\n\n", 0) != 0) std::abort();
  if (e.tooLong != (ended == kTooLongValue)) std::abort();
  if (!help && !e.tooLong) {
    if (!ended.empty() || !console.empty()) std::abort();
    const char* fields[4] = {settings->workDir, settings->moveDir, settings->renameMask,
                             settings->hashName};
    const int flags[4] = {settings->haveWorkDir, settings->haveMoveDir, settings->haveRenameMask,
                          settings->haveHashName};
    for (int i = 0; i < 4; ++i) {
      if (flags[i] != e.flag[i] || e.field[i] != fields[i]) std::abort();
      if (flags[i] != (fields[i][0] != '\0')) std::abort();
    }
  }
  std::free(settings);
  for (char* a : argv) std::free(a);
  return 0;
}
