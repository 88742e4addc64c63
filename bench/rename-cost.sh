#!/usr/bin/env bash
# What one rename of a mis-matched ROM costs on each medium a collection
# lives on: N ROMs renamed by korvaten -r*_bad.* against the same N renamed
# by mv -n, and N moved into a sub-folder by -m. Prints a Markdown table.
#   bench/rename-cost.sh KORVATEN [N]
# Needs root for the FUSE cards (fusefat, exfat-fuse, ntfs-3g); a medium
# that cannot be mounted is left out with the reason.
set -uo pipefail
korvaten=$(realpath "${1:?usage: rename-cost.sh KORVATEN [N]}")
n=${2:-60}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvaten-renames.XXXXXX")
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do fusermount -u "$m" 2>/dev/null || umount "$m" 2>/dev/null; done
  for l in $(losetup -j "$scratch/exfat.img" 2>/dev/null | cut -d: -f1); do losetup -d "$l"; done
  rm -rf "$scratch"
}
trap cleanup EXIT

roms() {  # roms DIR: N small mis-matched ROMs
  mkdir -p "$1"
  for i in $(seq 1 "$n"); do printf 'NES\032\0\0\0\0\0\0\0\0\0\0\0\0rom %d' "$i" >"$1/game$i.nes"; done
}
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 </dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
measure() {  # measure LABEL DIR
  local label=$1 dir=$2 k m mv
  echo 00000000 >"$scratch/h.xml"
  roms "$dir/r"
  k=$(cd "$dir/r" && seconds "$korvaten" "-f$scratch/h.xml" '-r*_bad.*')
  roms "$dir/v"
  mv=$(cd "$dir/v" && seconds sh -c 'for f in *.nes; do mv -n "$f" "${f%.nes}_bad.nes"; done')
  roms "$dir/m"
  m=$(cd "$dir/m" && seconds "$korvaten" "-f$scratch/h.xml" -mbad)
  printf '| %s | %d | %.3f | %.1f | %.3f | %.1f | %.1f |\n' "$label" "$n" "$k" \
    "$(echo "$k * 1000 / $n" | bc -l)" "$mv" "$(echo "$m * 1000 / $n" | bc -l)" \
    "$(echo "$k / $mv" | bc -l)"
}

echo "| medium | ROMs | -r*_bad.* s | ms a rename | mv -n s | ms a move (-m into a sub-folder) | -r / mv -n |"
echo "|---|---:|---:|---:|---:|---:|---:|"
measure "disk ($(findmnt -no FSTYPE -T "$scratch" 2>/dev/null || stat -f -c %T "$scratch"))" "$scratch/disk"
if [ -w /dev/shm ]; then
  d=$(mktemp -d /dev/shm/korvaten-renames.XXXXXX)
  measure "tmpfs" "$d"
  rm -rf "$d"
fi
if command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null; then
  truncate -s 64M "$scratch/fat.img" && mkfs.vfat -F 32 "$scratch/fat.img" >/dev/null
  mkdir "$scratch/fat" && fusefat -o rw+ "$scratch/fat.img" "$scratch/fat" >/dev/null 2>&1 &&
    mounts+=("$scratch/fat") && measure "FAT32 (fusefat)" "$scratch/fat"
else
  echo "(FAT32 left out: no fusefat or mkfs.vfat)" >&2
fi
if command -v mount.exfat-fuse >/dev/null && command -v mkfs.exfat >/dev/null; then
  truncate -s 64M "$scratch/exfat.img" && mkfs.exfat "$scratch/exfat.img" >/dev/null 2>&1
  if loop=$(losetup -f --show "$scratch/exfat.img" 2>/dev/null); then
    mkdir "$scratch/exfat" && mount.exfat-fuse "$loop" "$scratch/exfat" >/dev/null 2>&1 &&
      mounts+=("$scratch/exfat") && measure "exFAT (exfat-fuse)" "$scratch/exfat"
  else
    echo "(exFAT left out: no loop device)" >&2
  fi
fi
if command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null; then
  truncate -s 64M "$scratch/ntfs.img" && mkntfs -F -Q "$scratch/ntfs.img" >/dev/null 2>&1
  mkdir "$scratch/ntfs" && ntfs-3g "$scratch/ntfs.img" "$scratch/ntfs" >/dev/null 2>&1 &&
    mounts+=("$scratch/ntfs") && measure "NTFS (ntfs-3g)" "$scratch/ntfs"
fi
