// applymask on any mask and entry name: it never writes past newName, and
// its result, refusal or length failure is the one a plain second
// implementation of the mask steps gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/stubs.h"
#include "mismatch/mismatch.h"

namespace {

const char kRefused[] = "\nThere must be at least one * preceeding the file extension.";
const char kTooLong[] = "The new name of a mis-matched .NES file is too long.";

// The mask steps, one by one, on strings without a length limit. False when
// the mask is refused.
bool reference(const std::string& m, const std::string& n, std::string& out) {
  const std::size_t npos = std::string::npos;
  std::size_t first = m.find('*');
  if (first == npos) return false;
  std::size_t mark = m.rfind('.');
  if (mark == npos) mark = m.size() - 1;
  if (first > mark) return false;
  std::size_t last = m.rfind('*');

  out = m.substr(0, first);
  std::size_t mc = first + 1, nc = 0;
  while (nc < n.size() && n[nc] != '.') out += n[nc++];
  while (mc < m.size() && m[mc] != '.') out += m[mc++];
  if (last >= mark && mark != m.size() - 1) {
    for (std::size_t i = 0; i < last - mark; ++i) out += m[mc++];
    ++mc;
    if (nc < n.size()) ++nc;
    out += n.substr(nc);
  }
  if (mc < m.size()) out += m.substr(mc);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three bytes of padding first: a count (two bytes) of a character (the
  // third) put before the mask, so lengths at the buffer's edge are near.
  // Then the mask up to the first zero byte, the entry name up to the next.
  if (size < 3) return 0;
  std::size_t pad = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % kPathSize;
  std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  std::string mask =
      std::string(data[2] != 0 ? pad : 0, static_cast<char>(data[2])) + input.substr(0, split);
  std::string name = input.substr(split + 1);
  name = name.substr(0, name.find('\0'));
  // The command line takes no longer mask, and no entry name is longer.
  if (mask.empty() || mask.size() >= kPathSize || name.size() >= kPathSize) return 0;

  std::string expected;
  bool accepted = reference(mask, name, expected);

  // newName exactly as large as the program's, on the heap so that any
  // write past it is caught.
  char* newName = static_cast<char*>(std::malloc(kPathSize));
  std::string ended;
  try {
    applymask(mask.c_str(), name.c_str(), newName);
  } catch (const RunEnded& e) {
    ended = e.message;
  }
  if (!accepted) {
    if (ended != kRefused) std::abort();
  } else if (expected.size() >= kPathSize) {
    if (ended != kTooLong) std::abort();
  } else {
    if (!ended.empty() || expected != newName) std::abort();
  }
  std::free(newName);
  return 0;
}
