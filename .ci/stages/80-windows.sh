# The Windows build: korvaten.exe cross-built by MinGW-w64 for 32-bit x86
# and for x86-64, each with its release archive; then the Linux-built
# end-to-end suite runs against each under Wine: the x86-64 build under
# 64-bit Wine, the 32-bit build under Debian's 32-bit Wine (wine32:i386,
# installed here beside it) wherever this kernel runs 32-bit programs. Where
# it does not, the stage says so, and the 32-bit build is checked for its
# form only.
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

# Can this kernel run 32-bit programs? Only then is 32-bit Wine worth its
# install (about 35 s, the i386 architecture added to dpkg first).
win32=yes
if kernel_runs_i386; then
  add_architecture i386
  need wine32
else
  win32="no: this kernel does not run 32-bit x86 programs ($I386_REFUSED)"
fi

# Each program runs under the Wine loader of its own bitness. A loader of
# the other bitness hands it to a new process and stays as `start.exe
# /exec`, so that a test's signal would miss the program (and SIGKILL leave
# it running): with 32-bit Wine installed, Debian's `wine` is the 32-bit
# loader, and so it alone runs the 32-bit program; the 64-bit one takes
# wine64 (at /usr/lib/wine on Debian 12, on PATH on some installs) and
# `wine` only where it is the 64-bit loader. The suite checks this first.
if ! wine=$(wine64_loader); then
  echo "windows: no working wine or wine64 after installing the packages; the Wine suite cannot run" >&2
  exit 1
fi
wine32=/usr/lib/wine/wine
if [ "$win32" = yes ] && ! "$wine32" --version >/dev/null 2>&1; then
  echo "windows: wine32:i386 is installed but its loader $wine32 does not run" >&2
  exit 1
fi
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# One fresh prefix for both programs: a 64-bit one, which runs 32-bit
# programs too where 32-bit Wine is installed. The suite starts one
# wineserver for itself, and the prefix's own processes, before its first
# test (tests/support: preparerunner), and ends that server at its end.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvaten-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

suite() {  # suite LABEL EXE RUNNER
  local label=$1 exe=$2 runner=$3 log=build-$1/e2e_tests-wine.log start
  echo "-- $label: the end-to-end suite against $exe under $runner ($("$runner" --version))"
  start=$(date +%s)
  KORVATEN_BIN="$PWD/$exe" KORVATEN_RUNNER="$runner" build/tests/e2e_tests --gtest_brief=1 >"$log" 2>&1 \
    || { cat "$log"; echo "windows: the $label suite under Wine failed" >&2; exit 1; }
  grep -E -e "^$runner: " -e '^kill trials|^\[  (PASSED|SKIPPED|FAILED) ' "$log" || true
  echo "windows: the $label suite under Wine took $(( $(date +%s) - start )) s"
}
suite win64 build-win64/korvaten.exe "$wine"
if [ "$win32" = yes ]; then
  suite win32 build-win32/korvaten.exe "$wine32"
else
  echo "windows: the 32-bit suite skipped, $win32; build-win32/korvaten.exe checked for its form only"
fi
