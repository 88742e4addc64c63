/*
 * Checks isromname against a table of names: what follows the last dot decides, so Game.nesbak
 * counts, while Game.nes.bak and a bare nes without a dot do not.
 */
#include "run/run.h"
#include "tests/support/fixtures.h"

TEST(RomName, ExtensionStartsWithNesInAnyCase) {
  struct Case {
    const char* name;
    int rom;
  } cases[] = {
      {"Game (U).nes", 1}, {"GAME.NES", 1}, {"game.NeS", 1}, {"Game.nesbak", 1},
      {"Game.NESX", 1},    {".nes", 1},     {"a.b.nes", 1},  {"Game.nes.bak", 0},
      {"Game.ne", 0},      {"Game.", 0},    {"Game", 0},     {".", 0},
      {"..", 0},           {"Game.nez", 0}, {"nes", 0},      {"Game.\xc3\xa9nes", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isromname(c.name), c.rom);
  }
}
