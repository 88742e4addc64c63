# The unit tests built for 32-bit x86. They run under qemu-i386 on every
# machine, so the emulated path is always exercised, and natively as well
# where this kernel runs 32-bit programs (not every x86-64 kernel does).
# KORVATEN_I686_EMULATED=1 skips the native run, to prove the emulated path
# on a machine that could run it natively. The stage fails when a run fails
# or when no CRC kernel ran at all.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build cross i686

sysroot=/usr/i686-linux-gnu
loader=$sysroot/lib/ld-linux.so.2
cmake --preset i686 >/dev/null
cmake --build --preset i686
tests=build-i686/tests/unit_tests

# Can this kernel run a 32-bit program? A tiny one answers; a refusing kernel
# gives ENOEXEC, which no output of ours can fake.
native=yes
if [ -n "${KORVATEN_I686_EMULATED:-}" ]; then
  native="no: KORVATEN_I686_EMULATED is set"
else
  probe=$(mktemp -d)
  printf '#include <stdio.h>\nint main(void){puts(sizeof(void*)==4?"i686-ok":"wrong");return 0;}\n' >"$probe/p.c"
  i686-linux-gnu-gcc -o "$probe/p" "$probe/p.c"
  out=$("$loader" --library-path "$sysroot/lib" "$probe/p" 2>&1) || true
  rm -rf "$probe"
  [ "$out" = i686-ok ] || native="no: this kernel does not run 32-bit x86 programs (${out%%$'\n'*})"
fi

run() {  # run LABEL COMMAND...
  local label=$1 log=build-i686/unit_tests-$1.log
  shift
  echo "-- i686 unit tests, $label: $*"
  "$@" "$tests" --gtest_death_test_style=fast ${filter:+"$filter"} >"$log" 2>&1 || { cat "$log"; echo "i686: the $label run failed" >&2; exit 1; }
  grep -E '^\[  (PASSED|SKIPPED|FAILED) ' "$log" || true
  kernel_summary "$log" "i686 ($label)"
  [ "${#KERNELS_RAN[@]}" -gt 0 ] || { echo "i686 ($label): no CRC kernel ran" >&2; exit 1; }
  echo "i686 ($label): kernels run: ${KERNELS_RAN[*]}"
}

# qemu-i386 7.2 hangs in the child of a fork; the death tests (suites named
# *DeathTest) run in the native run and in every x86-64 build.
echo "i686: the death tests are left out under qemu-i386, whose fork child hangs"
filter=--gtest_filter=-*DeathTest.*
run qemu-i386 qemu-i386 -L "$sysroot"
if [ "$native" = yes ]; then
  filter=
  run native "$loader" --library-path "$sysroot/lib"
else
  echo "i686: native run skipped, $native; the qemu-i386 run stands alone"
fi
