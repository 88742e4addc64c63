#!/usr/bin/env bash
# Peak memory (maximum resident set size) of one run over a working directory
# of many ROM files, against one of few: the validation run keeps no list of
# entries, so the two should be close. With -r, each renamed file's new name
# is remembered for the rest of the run, so that mode is measured too.
#
#   bench/rss-many-files.sh [build/korvaten] [files, default 100000]
#
# Needs GNU time (/usr/bin/time, Debian package "time") and perl.
set -euo pipefail
bin=$(realpath "${1:-build/korvaten}")
many=${2:-100000}
few=1000
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvaten-rss-XXXXXX")
trap 'rm -rf "$work"' EXIT

# n hard links of a few small ROMs (file systems cap the links of one file):
# distinct entries, cheap to make.
populate() {
  local dir=$1 n=$2
  mkdir -p "$dir"
  (cd "$dir" && perl -e '
    for my $i (1 .. $ARGV[0]) {
      my $base = sprintf(".base%d", int($i / 30000));
      if (!-e $base) {
        open(my $f, ">", $base) or die $!;
        print $f "NES\x1a" . ("\0" x 12) . "some bytes";
        close $f;
      }
      link($base, sprintf("Game %06d (U).nes", $i)) or die $!;
    }' "$n")
  echo "0123ABCD" >"$dir/../h.xml"
}

# Peak RSS in KiB of one run.
peak() {
  local dir=$1; shift
  (cd "$dir/.." && /usr/bin/time -f '%M' "$bin" "-w$(basename "$dir")" "$@" </dev/null 2>&1 >/dev/null | tail -n 1)
}

for mode in check rename; do
  args=()
  [ "$mode" = rename ] && args=("-r*_bad.*")
  for n in "$few" "$many"; do
    rm -rf "$work/roms" "$work/KORVATEN.LOG"
    populate "$work/roms" "$n"
    start=$(date +%s.%N)
    kib=$(peak "$work/roms" "${args[@]}")
    secs=$(echo "$(date +%s.%N) - $start" | bc)
    printf '%-7s %7d files: peak RSS %6d KiB  (%.2f s)\n' "$mode" "$n" "$kib" "$secs"
  done
done
