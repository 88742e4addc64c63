# The rename and move table on the file systems a collection lives on:
# FAT32, exFAT and NTFS images, mounted through FUSE (fusefat, exfat-fuse over
# a loop device, ntfs-3g; no kernel module). For each: the working directory
# on the card (-r there, -m inside it, an existing target never replaced, a
# new letter case), -m from the card to a tmpfs, and -m onto the card from
# the disk the build lies on (ext4 here); the kill test of moves across file
# systems runs with its target on the exFAT card (exfat-fuse writes faster
# than fusefat, whose run of it takes many minutes). On the FAT32 and exFAT
# cards, which take neither RENAME_NOREPLACE nor hard links, the kill trials
# on the card (KillOnCard: -r in place, a new letter case, -m inside the
# card) kill a run at random instants, each mode for at most 20 s, and the
# stage prints how many trials ran. On the exFAT card, which holds names of
# 255 characters (up to 765 bytes of UTF-8; a Linux disk holds 255 bytes),
# the long-name tests run with the reader threads forced to 0, 1 and 4 (the
# test build), and under Wine, where a path of more than 259 bytes is
# refused with its message.
# What the machine lacks (/dev/fuse, loop devices, a tool, root) is skipped
# with its reason; the stage fails when a run fails or when nothing ran.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build filesystems
cmake --preset default >/dev/null
cmake --build --preset default --target korvaten korvaten-hooks e2e_tests
e2e=$PWD/build/tests/e2e_tests
korvaten=$PWD/build/korvaten
hooks=$PWD/build/tests/korvaten-hooks

scratch=$(mktemp -d /tmp/korvaten-fs-XXXXXX)
mounts=()
loops=()
cleanup() {
  local i
  [ -z "${wineserver:-}" ] || "$wineserver" -k 2>/dev/null || true
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    fusermount -u "${mounts[i]}" 2>/dev/null || umount "${mounts[i]}" 2>/dev/null ||
      umount -l "${mounts[i]}" 2>/dev/null || true
  done
  for i in "${loops[@]}"; do losetup -d "$i" 2>/dev/null || true; done
  [ -z "${shmdir:-}" ] || rm -rf "$shmdir"
  rm -rf "$scratch"
}
trap cleanup EXIT

skip() { echo "filesystems: skipped $1" >&2; }
if [ ! -c /dev/fuse ] || ! : 2>/dev/null <>/dev/fuse; then
  skip "everything: /dev/fuse is missing or cannot be opened here"
  echo "filesystems: nothing was tested" >&2
  exit 1
fi

# The tmpfs the card's files move to: one of our own where we may mount,
# else /dev/shm when it is a file system of its own.
tmpfs=$scratch/tmpfs
mkdir -p "$tmpfs"
if mount -t tmpfs -o size=256m korvaten-fs "$tmpfs" 2>/dev/null; then
  mounts+=("$tmpfs")
elif [ "$(stat -f -c %T /dev/shm)" = tmpfs ] && [ -w /dev/shm ]; then
  echo "filesystems: cannot mount a tmpfs here; moving to /dev/shm instead"
  shmdir=$(mktemp -d /dev/shm/korvaten-fs-XXXXXX)
  tmpfs=$shmdir
else
  tmpfs=
  skip "the moves to a tmpfs: none can be mounted and /dev/shm is not one"
fi
disk=$scratch/disk
mkdir -p "$disk"
echo "filesystems: the disk side is $(stat -f -c %T "$disk") ($disk)"

have() { command -v "$1" >/dev/null 2>&1; }

# Each mounter makes an image and mounts it at its argument; on failure it
# prints why and returns 1.
mountfat() {
  have mkfs.vfat && have fusefat || { echo "mkfs.vfat or fusefat is missing"; return 1; }
  truncate -s 256M "$scratch/fat.img"
  mkfs.vfat -F 32 "$scratch/fat.img" >/dev/null
  fusefat -o rw+ "$scratch/fat.img" "$1" >/dev/null 2>&1 || { echo "fusefat cannot mount"; return 1; }
}
mountexfat() {
  have mkfs.exfat && have mount.exfat-fuse && have losetup ||
    { echo "mkfs.exfat, mount.exfat-fuse or losetup is missing"; return 1; }
  truncate -s 256M "$scratch/exfat.img"
  mkfs.exfat "$scratch/exfat.img" >/dev/null
  # exfat-fuse opens a block device only: a loop device over the image.
  local loop
  loop=$(losetup -f --show "$scratch/exfat.img" 2>/dev/null) ||
    { echo "no loop device can be set up here"; return 1; }
  loops+=("$loop")
  mount.exfat-fuse "$loop" "$1" >/dev/null 2>&1 || { echo "exfat-fuse cannot mount $loop"; return 1; }
}
mountntfs() {
  have mkntfs && have ntfs-3g || { echo "mkntfs or ntfs-3g is missing"; return 1; }
  truncate -s 256M "$scratch/ntfs.img"
  mkntfs -F -Q "$scratch/ntfs.img" >/dev/null 2>&1
  ntfs-3g "$scratch/ntfs.img" "$1" >/dev/null 2>&1 || { echo "ntfs-3g cannot mount"; return 1; }
}

runs=0
failed=()
suite() {  # suite LABEL FILTER: the e2e tests, with the directories exported
  local label=$1 filter=$2 log
  log=$scratch/$label.log
  echo "-- $label: KORVATEN_TEST_DIR=$KORVATEN_TEST_DIR KORVATEN_TEST_OTHER_DIR=$KORVATEN_TEST_OTHER_DIR"
  if "$e2e" --gtest_brief=1 "--gtest_filter=$filter" >"$log" 2>&1; then
    grep -E '^\[  (PASSED|SKIPPED) |^kill trials|^long names' "$log" || true
  else
    cat "$log"
    failed+=("$label")
  fi
  runs=$((runs + 1))
}

# The long-name tests on a card: each run must have had names of more than
# 260 bytes there (the test prints the longest the card took).
longnames() {  # longnames LABEL: after suite LABEL
  local longest
  longest=$(sed -n 's/^long names: the longest this file system took has \([0-9]*\) bytes$/\1/p' \
    "$scratch/$1.log" | sort -n | tail -1)
  if [ "${longest:-0}" -le 260 ]; then
    echo "$1: the card took no name of more than 260 bytes (the longest: ${longest:-none})"
    failed+=("$1")
  fi
}

# Wine for the long-name run of korvaten.exe: the x86-64 build (stage 80
# builds it again with its archive, from the same tree) and a prefix of its
# own. Sets wine, or prints why not and returns 1.
winesetup() {
  need windows >"$scratch/why" 2>&1 || { echo "the windows packages cannot be installed"; return 1; }
  wine=$(wine64_loader) || { echo "no working wine or wine64"; return 1; }
  { cmake --preset win64 && cmake --build --preset win64 --target korvaten; } >"$scratch/win64.log" 2>&1 ||
    { cat "$scratch/win64.log"; echo "korvaten.exe does not build"; return 1; }
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
  export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p
  "$wine" wineboot --init >/dev/null 2>&1
}

for fs in fat exfat ntfs; do
  card=$scratch/$fs
  mkdir -p "$card"
  if ! "mount$fs" "$card" >"$scratch/why" 2>&1; then
    skip "$fs: $(cat "$scratch/why")"
    continue
  fi
  mounts+=("$card")
  echo "== $fs: $(stat -f -c %T "$card") at $card"
  # What the file system answers to each way of renaming, for the record.
  if have strace; then
    probe=$card/probe
    mkdir -p "$probe/roms"
    printf 'NES\032\0\0\0\0\0\0\0\0\0\0\0\0bad' >"$probe/roms/a.nes"
    echo x >"$probe/h.xml"
    (cd "$probe" && strace -f -e trace=renameat2,link,rename,openat -o "$scratch/$fs.strace" \
      "$korvaten" -wroms '-r*_bad.*' </dev/null >/dev/null) || true
    grep -E 'renameat2|link\(|rename\(|a_bad.nes' "$scratch/$fs.strace" | sed 's/^[0-9]* */   /' || true
    rm -rf "$probe"
  fi
  # On the card: -r, -m inside it, never-overwrite, a new letter case; and
  # -m from it to the tmpfs. The kill trials on the card where it takes no
  # links (the test skips itself elsewhere, saying why): their runs keep the
  # log in TMPDIR, as fusefat refuses to append to a small file.
  run='Mismatch.*'
  leave=
  [ -n "$tmpfs" ] || leave='Mismatch.*AcrossFileSystems*'
  [ "$fs" = ntfs ] || run="$run:*KillOnCard.*"
  if [ "$fs" = fat ]; then
    # fusefat searches a directory entry by entry: the handled-once test's
    # folder of 3,000 files takes it many minutes. That rule is the
    # enumeration's, and the disk runs it.
    echo "   fat: Mismatch.EachFileIsHandledOnce left out (3,000 files are too slow on fusefat)"
    leave="${leave:+$leave:}Mismatch.EachFileIsHandledOnce"
  fi
  KORVATEN_TEST_DIR=$card KORVATEN_TEST_OTHER_DIR=${tmpfs:-/nonexistent} \
    suite "$fs-card" "$run${leave:+-$leave}"
  # Onto the card from the disk; the kill test on the exFAT card.
  across='Mismatch.*AcrossFileSystems*'
  [ "$fs" != exfat ] || across="$across:Kill.*"
  KORVATEN_TEST_DIR=$disk KORVATEN_TEST_OTHER_DIR=$card suite "$fs-onto-card" "$across"
  if [ "$fs" = exfat ]; then
    for readers in 0 1 4; do
      KORVATEN_TEST_DIR=$card KORVATEN_TEST_OTHER_DIR=${tmpfs:-/nonexistent} KORVATEN_BIN=$hooks \
        KORVATEN_READERS=$readers suite "exfat-long-names-readers$readers" 'LongNames.*'
      longnames "exfat-long-names-readers$readers"
    done
    if winesetup >"$scratch/why" 2>&1; then
      KORVATEN_TEST_DIR=$card KORVATEN_TEST_OTHER_DIR=${tmpfs:-/nonexistent} \
        KORVATEN_BIN=$PWD/build-win64/korvaten.exe KORVATEN_RUNNER=$wine \
        suite exfat-long-names-wine 'LongNames.*'
      longnames exfat-long-names-wine
    else
      skip "the long names under Wine: $(tail -1 "$scratch/why")"
    fi
  fi
done

[ "$runs" -gt 0 ] || { echo "filesystems: nothing was tested" >&2; exit 1; }
[ "${#failed[@]}" -eq 0 ] || { echo "filesystems: failed: ${failed[*]}" >&2; exit 1; }
echo "filesystems: $runs runs passed"
