# The unit tests built for 32-bit x86, then the end-to-end suite (the native
# x86-64 e2e_tests) against the 32-bit program. Both run under qemu-i386 on
# every machine, so the emulated path is always exercised, and natively as
# well where this kernel runs 32-bit programs (not every x86-64 kernel does).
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
cmake --build build-i686 --target korvaten korvaten-hooks
# The end-to-end suite is Linux code that starts the program under test; the
# native build's drives the 32-bit one.
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_tests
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
# Does qemu-i386 run a second thread? qemu 7.2 hangs in pthread_create of a
# 32-bit program on some hosts; the program then runs with its reader count
# forced to 0 (every file read on the main thread), which only the hooks
# build can do.
probe=$(mktemp -d)
printf '%s\n' '#include <pthread.h>' '#include <stdio.h>' \
  'static void* run(void* a) { return a; }' \
  'int main(void) { pthread_t t; if (pthread_create(&t, 0, run, 0)) return 1;' \
  '  pthread_join(t, 0); puts("threads-ok"); return 0; }' >"$probe/t.c"
i686-linux-gnu-gcc -pthread -o "$probe/t" "$probe/t.c"
threads=$(timeout -s KILL 20 qemu-i386 -L "$sysroot" "$probe/t" 2>&1) || true
rm -rf "$probe"
echo "i686: the death tests are left out under qemu-i386, whose fork child hangs"
filter=--gtest_filter=-*DeathTest.*
if [ "$threads" != threads-ok ]; then
  # The hash index's build on several threads makes real threads.
  echo "i686: qemu-i386 does not run a second thread here; HashIndexParallel.* left out under it (the native run has it)"
  filter="$filter:HashIndexParallel.*"
fi
run qemu-i386 qemu-i386 -L "$sysroot"
if [ "$native" = yes ]; then
  filter=
  run native "$loader" --library-path "$sysroot/lib"
else
  echo "i686: native run skipped, $native; the qemu-i386 run stands alone"
fi

# ---- The end-to-end suite against the 32-bit program ----
# The program reads its folder with 64-bit directory offsets and file sizes
# (_FILE_OFFSET_BITS): without them it finds no ROM on ext4. The suite's
# temporary folders lie on the file system of TMPDIR (or /tmp).
echo "i686: end-to-end suite in folders on $(stat -f -c %T "${TMPDIR:-/tmp}") (${TMPDIR:-/tmp})"

e2e() {  # e2e LABEL PROGRAM-COMMAND...
  local label=$1 wrapper=build-i686/korvaten-$1 log=build-i686/e2e_tests-$1.log
  shift
  printf '#!/bin/sh\nexec' >"$wrapper"
  printf ' %q' "$@" >>"$wrapper"
  printf ' "$@"\n' >>"$wrapper"
  chmod +x "$wrapper"
  echo "-- i686 end-to-end suite, $label: $*${KORVATEN_READERS:+ (KORVATEN_READERS=$KORVATEN_READERS)}"
  # The shipped example first: five ROMs, three of them listed.
  local example
  example=$(mktemp -d)
  cp -r examples/. "$example"
  # Into a file first: head leaving a pipe early would end tee with SIGPIPE.
  (cd "$example" && "$OLDPWD/$wrapper" -wroms </dev/null) >"$log.example"
  head -n 5 "$log.example"
  local checked
  checked=$(grep -c ' - \(FOUND\|MISSING\)' "$log.example" || true)
  rm -rf "$example"
  [ "$checked" -eq 5 ] || { echo "i686 ($label): the program checked $checked of the example's 5 ROMs" >&2; exit 1; }
  KORVATEN_BIN="$PWD/$wrapper" build/tests/e2e_tests --gtest_brief=1 >"$log" 2>&1 || { cat "$log"; echo "i686: the $label end-to-end run failed" >&2; exit 1; }
  grep -E '^\[  (PASSED|SKIPPED|FAILED) ' "$log" || true
}
if [ "$threads" = threads-ok ]; then
  e2e qemu-i386 qemu-i386 -L "$sysroot" "$PWD/build-i686/korvaten"
else
  echo "i686: qemu-i386 does not run a second thread here (a test program's pthread_create did not return within 20 s); the suite runs against the hooks build with KORVATEN_READERS=0 and KORVATEN_HASH_WORKERS=1, every file read and the hash file indexed on the main thread"
  KORVATEN_READERS=0 KORVATEN_HASH_WORKERS=1 e2e qemu-i386 qemu-i386 -L "$sysroot" "$PWD/build-i686/tests/korvaten-hooks"
fi
if [ "$native" = yes ]; then
  e2e native "$loader" --library-path "$sysroot/lib" "$PWD/build-i686/korvaten"
else
  echo "i686: native end-to-end run skipped, $native"
fi
