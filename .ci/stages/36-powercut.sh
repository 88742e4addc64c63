# Power cuts on a real kernel: the Linux 6.1 of Debian's user-mode-linux,
# an ordinary process (no module, no root kernel of ours), runs the program
# on a card image under the kernel's vfat (with and without "flush") and
# ext4; the plug is pulled (SIGKILL of the guest, whose page cache dies with
# it) at random instants during a run and 0.5 to 90 s after it; then fsck,
# the card read back without that kernel, the invariants (every ROM whole
# under its old or its new name, nothing empty or partial under a ROM name,
# only marked leftovers) and the next run in a new guest, which must finish
# and leave every ROM whole once. First a stop sweep: in four vfat modes,
# the program stopped before each call of one ROM's rename or move and the
# plug pulled there (the fault shim's KORVATEN_CRASH_AT=N:STOP), so that no
# step's window is left to chance. Modes: -m from the disk (hostfs, and an
# ext4 image) onto the card, -r on the card, -m between two folders of the
# card, -r with -m. tests/powercut/powercut.py is the harness; it prints
# trials and failures per mode and keeps the first failed trial of each
# mode in build/powercut/kept for replay (HACKING.md, "Replaying a
# failure"). Bounded by POWERCUT_SECONDS (default 240) for the trials;
# POWERCUT_SEED replays a plan. Where user-mode Linux cannot start (no
# ptrace, no executable memory file), the stage says why and, having tested
# nothing, fails.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build powercut
cmake --preset default >/dev/null
cmake --build --preset default --target korvaten faultshim
mkdir -p build/powercut
cc -O2 -Wall -Wextra -Werror -o build/powercut/guesthelper tests/powercut/guesthelper.c
rm -rf build/powercut/kept
echo "powercut: $(nproc) cores; kernel package $(dpkg-query -W -f '${Version}' user-mode-linux)"
exec python3 tests/powercut/powercut.py --korvaten build/korvaten \
  --helper build/powercut/guesthelper --shim build/tests/faults/korvaten-faultshim.so \
  --keep build/powercut/kept \
  --seconds "${POWERCUT_SECONDS:-240}" ${POWERCUT_SEED:+--seed "$POWERCUT_SEED"}
