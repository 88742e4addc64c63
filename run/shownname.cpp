// A file name as the report shows it: one line per file, whatever the name.
#include "run/run.h"

// Each byte's output is built in a four-byte buffer, then copied whole, so no escape is ever
// split.
void shownname(const char* name, char* shown, std::size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    // Where char is signed, bytes from 0x80 up would otherwise test as below 0x20.
    unsigned char c = static_cast<unsigned char>(*p);
    char escape[4] = {'\\', 0, 0, 0};
    std::size_t length = 1;
    if (c == '\n' || c == '\r' || c == '\t') {
      escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      length = 2;
    } else if (c < 0x20 || c == 0x7F) {
      escape[1] = 'x';
      escape[2] = hex[c >> 4];
      escape[3] = hex[c & 0xF];
      length = 4;
    } else {
      escape[0] = static_cast<char>(c);
    }
    // Equality fails too, keeping a byte for the final null; error() never returns.
    if (n + length >= size) error(kTooLongPath);
    for (std::size_t i = 0; i < length; ++i) shown[n++] = escape[i];
  }
  shown[n] = '\0';
}
