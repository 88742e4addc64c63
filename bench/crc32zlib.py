#!/usr/bin/python3
"""CRC-32 of every .nes file in a directory, over the bytes after the 16-byte
header, with zlib.crc32 and one reused 1 MiB buffer: the Python peer of the
benchmark. Prints "XXXXXXXX name" per file."""
import os
import sys
import zlib


def main() -> None:
    folder = sys.argv[1]
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    out = []
    for entry in os.scandir(folder):
        if not entry.name.lower().endswith(".nes"):
            continue
        crc = 0
        with open(entry.path, "rb", buffering=0) as f:
            f.seek(16)
            while True:
                n = f.readinto(buf)
                if not n:
                    break
                crc = zlib.crc32(view[:n], crc)
        out.append("%08X %s\n" % (crc, entry.name))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
