#!/usr/bin/env python3
"""Writes the bundled example set: synthetic iNES files and a headerless DAT.

Three ROM files are listed in known-good.xml; one is a bad dump (one flipped
byte of a listed ROM) and one is not listed at all. Run from this folder.
"""
import os
import zlib

HEADER = b"NES\x1a\x01\x01\x00\x00" + bytes(8)
BODIES = {
    "Blue Square (Homebrew).nes": bytes((i * 7) & 0xFF for i in range(16384)),
    "Red Circle (Homebrew).nes": bytes((i * 13 + 5) & 0xFF for i in range(16384)),
    "Green Triangle (Homebrew) [b].nes": bytes((i * 3) & 0xFF for i in range(16384)),
    "Yellow Star (Homebrew).NES": bytes((i * i) & 0xFF for i in range(24576)),
}
GOOD = ["Blue Square (Homebrew).nes", "Red Circle (Homebrew).nes", "Yellow Star (Homebrew).NES"]

os.makedirs("roms", exist_ok=True)
for name, body in BODIES.items():
    with open(os.path.join("roms", name), "wb") as f:
        f.write(HEADER + body)
bad = bytearray(BODIES["Red Circle (Homebrew).nes"])
bad[100] ^= 1
with open(os.path.join("roms", "Red Circle (Homebrew) [b1].nes"), "wb") as f:
    f.write(HEADER + bytes(bad))

games = "".join(
    f'\t<game name="{n[:-4]}">\n\t\t<description>{n[:-4]}</description>\n'
    f'\t\t<rom name="{n}" size="{len(BODIES[n])}" crc="{zlib.crc32(BODIES[n]):08x}"/>\n\t</game>\n'
    for n in GOOD)
with open("known-good.xml", "w") as f:
    f.write('<?xml version="1.0"?>\n<datafile>\n\t<header>\n'
            '\t\t<name>KORVATEN example set (headerless)</name>\n\t</header>\n' + games + "</datafile>\n")
