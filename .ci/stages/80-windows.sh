# The Windows build: korvaten.exe cross-built by MinGW-w64 for 32-bit x86
# and for x86-64, each with its release archive; the x86-64 build then runs
# the Linux-built end-to-end suite under Wine. The 32-bit build is checked
# for its form only: Debian's 32-bit Wine needs the i386 architecture added
# to dpkg, and not every kernel of this kind runs 32-bit programs.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build windows manual

# The archives carry the manual as text, rendered from the Windows page
# docs/korvaten-windows.1 and committed; the page must render cleanly, the
# text must be current, and it must speak of Windows alone: no Linux, no
# signals, no /dev, no man, no shell prompt.
warnings=$( { groff -ww -z -man docs/korvaten-windows.1; mandoc -T lint docs/korvaten-windows.1; } 2>&1) \
  || { echo "$warnings"; exit 1; }
[ -z "$warnings" ] || { echo "$warnings"; echo "docs/korvaten-windows.1 does not render cleanly"; exit 1; }
docs/render-manual.sh --check
if grep -n -E 'Linux|/dev/|SIG[A-Z]{3}|\bman\b|\$ |\$HOME|\bterminal' docs/korvaten.txt; then
  echo "docs/korvaten.txt, the Windows manual, speaks of another system (the lines above)" >&2
  exit 1
fi

# The README's one command per target: configure, build, zip.
for target in win32 win64; do
  rm -f build-$target/korvaten-*-$target.zip
  cmake --workflow --preset $target
done

# The form of each executable: PE32 for 32-bit x86, PE32+ for x86-64, and
# no DLL beyond those that come with Windows.
check_exe() {
  local exe=$1 format=$2 imports
  grep -q "file format $format" <<<"$(x86_64-w64-mingw32-objdump -f "$exe")" \
    || { echo "$exe: not $format" >&2; return 1; }
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$exe ($format) imports:" $imports
  for dll in $imports; do
    case "$dll" in
      kernel32.dll | msvcrt.dll) ;;
      *) echo "$exe: needs $dll beside it" >&2; return 1 ;;
    esac
  done
}
check_exe build-win32/korvaten.exe pei-i386
check_exe build-win64/korvaten.exe pei-x86-64
for zip in build-win32/korvaten-*-win32.zip build-win64/korvaten-*-win64.zip; do
  listing=$(cmake -E tar tf "$zip")
  echo "$zip:" $listing
  for file in korvaten.exe README.md LICENSE docs/windows.md docs/korvaten.txt; do
    grep -q "/$file\$" <<<"$listing" || { echo "$zip: no $file" >&2; exit 1; }
  done
done

# The end-to-end suite, built for Linux, runs korvaten.exe through wine.
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_tests

# Debian names the loader `wine` (which picks wine64 for a 64-bit program)
# on some installs and only `wine64` on others: take what is there.
wine=
for candidate in wine wine64 /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null && "$candidate" --version >/dev/null 2>&1; then
    wine=$(command -v "$candidate")
    break
  fi
done
if [ -z "$wine" ]; then
  echo "windows: no working wine or wine64 after installing the packages; the Wine suite cannot run" >&2
  exit 1
fi
echo "windows: running the suite with $wine ($("$wine" --version))"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvaten-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
start=$(date +%s)
# One wineserver for the whole suite; the prefix is made before the first test.
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1
echo "Wine prefix ready in $(( $(date +%s) - start )) s"
KORVATEN_BIN="$PWD/build-win64/korvaten.exe" KORVATEN_RUNNER="$wine" build/tests/e2e_tests
echo "Wine suite took $(( $(date +%s) - start )) s"
