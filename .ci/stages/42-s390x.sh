# Big-endian: the unit tests, the program and its hooks build cross-built for
# IBM Z (s390x) and run under qemu-s390x. Only the portable CRC-32 kernel
# exists there, so this is where the byte table, the slicing tables and
# every place that puts bytes together into numbers meet a big-endian
# machine. Then the native end-to-end suite drives the s390x program, and the
# bundled example's report must match the native program's line for line.
# The stage fails when a run fails or when no CRC kernel ran at all.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build cross s390x

sysroot=/usr/s390x-linux-gnu
if ! command -v s390x-linux-gnu-g++ >/dev/null || ! command -v qemu-s390x >/dev/null; then
  echo "s390x: no s390x-linux-gnu-g++ or qemu-s390x after installing the packages; nothing can run" >&2
  exit 1
fi
cmake --preset s390x >/dev/null
cmake --build --preset s390x
grep -q 'big endian' <<<"$(readelf -h build-s390x/korvaten)" \
  || { echo "s390x: build-s390x/korvaten is not a big-endian program" >&2; exit 1; }

# Under qemu-user a death test cannot start the test program again; it forks.
log=build-s390x/unit_tests.log
echo "-- s390x unit tests under qemu-s390x"
qemu-s390x -L "$sysroot" build-s390x/tests/unit_tests --gtest_death_test_style=fast >"$log" 2>&1 \
  || { cat "$log"; echo "s390x: the unit tests failed" >&2; exit 1; }
grep -E '^\[  (PASSED|SKIPPED|FAILED) ' "$log" || true
kernel_summary "$log" s390x
[[ " ${KERNELS_RAN[*]} " == *" portable "* ]] \
  || { echo "s390x: the portable kernel did not run" >&2; exit 1; }

# The end-to-end suite takes KORVATEN_RUNNER for a Windows program under Wine
# (drive letters, backslashes, the Windows-only cases), so the s390x program
# reaches it as a script that hands itself over to qemu-s390x: to the suite
# it is a Linux program like any other, started from a terminal, in a pipe,
# and stopped or killed by signals, which qemu passes on.
runner() {  # runner NAME PROGRAM: a script build-s390x/NAME that runs PROGRAM under qemu
  printf '#!/bin/sh\nexec qemu-s390x -L %s %s "$@"\n' "$sysroot" "$PWD/$2" >"build-s390x/$1"
  chmod +x "build-s390x/$1"
}
runner korvaten-qemu build-s390x/korvaten

echo "-- the bundled example, native and s390x"
cmake --preset default >/dev/null
cmake --build --preset default --target korvaten e2e_tests
example() {  # example PROGRAM: its report on a fresh copy of examples/
  local dir
  dir=$(mktemp -d)
  cp -r examples/. "$dir"
  (cd "$dir" && "$1" -wroms </dev/null)
  rm -rf "$dir"
}
native=$(example "$PWD/build/korvaten")
emulated=$(example "$PWD/build-s390x/korvaten-qemu")
echo "$emulated"
[ "$native" = "$emulated" ] || { diff <(echo "$native") <(echo "$emulated"); echo "s390x: the example's report differs from the native program's" >&2; exit 1; }
grep -q 'FOUND' <<<"$emulated" || { echo "s390x: no file was found in the example" >&2; exit 1; }

echo "-- the end-to-end suite against the s390x program (its own reader count)"
start=$(date +%s)
KORVATEN_BIN="$PWD/build-s390x/korvaten-qemu" build/tests/e2e_tests >build-s390x/e2e.log 2>&1 \
  || { cat build-s390x/e2e.log; echo "s390x: the end-to-end suite failed" >&2; exit 1; }
grep -E '^\[  (PASSED|SKIPPED|FAILED) ' build-s390x/e2e.log || true
echo "s390x: end-to-end suite took $(( $(date +%s) - start )) s"
