#!/usr/bin/env bash
# Measures the figures that README.md and docs/korvaten.1 quote, from real
# DATs and ROM files, and prints each with the command behind it:
#
#   docs/guide-figures.sh BINARY DATA
#
# BINARY is a built korvaten (build/korvaten). DATA holds the real files,
# which are not part of this project:
#   DATA/dats/no-intro/*(Headerless)*.dat     No-Intro's headerless NES DAT
#   DATA/dats/no-intro/*(Headered)*.dat       its headered twin
#   DATA/dats/libretro-database/metadat*.dat  libretro's No-Intro NES metadat
#                                             (lists headerless CRCs as .unh)
#   DATA/roms/*.nes                           ROM files to check
set -euo pipefail
bin=$(realpath "${1:?usage: $0 BINARY DATA}")
data=$(realpath "${2:?usage: $0 BINARY DATA}")
headerless=$(ls "$data"/dats/no-intro/*"(Headerless)"*.dat)
headered=$(ls "$data"/dats/no-intro/*"(Headered)"*.dat)
metadat=$(ls "$data"/dats/libretro-database/metadat*.dat)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The ROM names a DAT lists, one a line.
romnames() { grep -o '<rom name="[^"]*"' "$1" | sed 's/^<rom name="//; s/"$//'; }

echo "== Masks on real names: names with a dot before the extension"
echo "\$ romnames \"$(basename "$headerless")\" | awk -F. 'NF > 2' | wc -l"
total=$(romnames "$headerless" | wc -l)
dotted=$(romnames "$headerless" | awk -F. 'NF > 2' | wc -l)
echo "$dotted of $total ROM names"
romnames "$headerless" | awk -F. 'NF > 2' | sed -n '1,5s/^/  e.g. /p'

echo
echo "== What each mask makes of two of them, and of its own result on a second run"
for mask in '*_bad.*' '*.bad' 'bad_*.*'; do
  rm -rf "$scratch/m" && mkdir -p "$scratch/m/roms"
  for name in "Action 52 (USA) (v1.1) (Unl).nes" "Al Unser Jr. Turbo Racing (USA).nes"; do
    printf 'NES\032\1\1\0\0\0\0\0\0\0\0\0\0bad dump: %s' "$name" >"$scratch/m/roms/$name"
  done
  echo x >"$scratch/m/none.xml"
  echo "\$ korvaten -wroms '-r$mask' </dev/null   # twice, with no name listed"
  (cd "$scratch/m" && "$bin" -wroms "-r$mask" </dev/null >/dev/null)
  ls "$scratch/m/roms" | sed 's/^/  first run:  /'
  (cd "$scratch/m" && "$bin" -wroms "-r$mask" </dev/null >/dev/null) || true
  ls "$scratch/m/roms" | sed 's/^/  second run: /'
done

echo
echo "== Which hash file: FOUND among the ROM files in $data/roms"
mkdir -p "$scratch/h/roms"
cp "$data"/roms/*.nes "$scratch/h/roms/"
gzip -c "$metadat" >"$scratch/h/metadat.dat.gz"
printf '<?xml version="1.0"?>\n<gameList>\n</gameList>\n' >"$scratch/h/gamelist.xml"
roms=$(ls "$scratch/h/roms" | wc -l)
check() {
  local what=$1 found
  shift
  found=$(cd "$scratch/h" && "$bin" -wroms "$@" </dev/null | grep -c FOUND) || true
  printf '  %-46s %s of %s FOUND\n' "$what" "$found" "$roms"
}
echo "\$ korvaten -wroms -f<DAT> </dev/null | grep -c FOUND"
check "libretro metadat (headerless CRCs)" "-f$metadat"
check "the same DAT zipped (gzip)" "-fmetadat.dat.gz"
check "No-Intro headered DAT" "-f$headered"
check "No-Intro headerless DAT (lists none of them)" "-f$headerless"
check "no -f: a front-end's gamelist.xml is found"

echo
echo "== Checksums found by chance inside other digits (MD5, SHA-1, SHA-256)"
echo "\$ grep -aoiE '[0-9a-f]{8,}' DAT | awk '{every eight-digit window}' | sort -u | wc -l"
windows=$(grep -aoiE '[0-9a-f]{8,}' "$headerless" | tr a-f A-F |
  awk '{ for (i = 1; i + 7 <= length($0); i++) print substr($0, i, 8) }' | sort -u | wc -l)
crcs=$(grep -oiE 'crc="[0-9a-f]{8}"' "$headerless" | tr a-f A-F | sort -u | wc -l)
echo "$windows distinct eight-digit windows in $(basename "$headerless")"
echo "$crcs distinct CRC-32 values listed in it"
awk -v w="$windows" -v c="$crcs" 'BEGIN {
  printf "a random CRC-32 (a bad dump) is FOUND with probability %d / 2^32 = 1 in %.0f\n",
    w, 4294967296 / w
  printf "of which %d windows are the listed CRCs themselves: 1 in %.0f\n", c, 4294967296 / c
}'
