// The console's batch of whole lines (see console.h).
#include "run/console.h"

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr std::size_t kConsoleBatch = 16384;
char batch[kConsoleBatch];
std::size_t batchSize = 0;
bool terminal = false;

}  // namespace

void consolestart() { terminal = platconsoleisterminal(); }

bool consoleisterminal() { return terminal; }

void consolebatch(const char* text, std::size_t size) {
  if (size > sizeof batch - batchSize) consoleflush();
  // A line as long as the batch (a name of thousands of bytes) goes alone.
  if (size >= sizeof batch) {
    platconsole(text, size);
    return;
  }
  std::memcpy(batch + batchSize, text, size);
  batchSize += size;
}

void consoleflush() {
  if (batchSize == 0) return;
  platconsole(batch, batchSize);
  batchSize = 0;
}
