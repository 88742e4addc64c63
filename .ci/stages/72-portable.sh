# The portable Linux archives, each made by its one workflow preset: for
# x86-64, and for 64-bit ARM cross-built. Each must hold korvaten, its manual
# page, README.md and LICENSE under one directory, match its .sha256 list,
# and its korvaten must need no shared library (no libstdc++, no libgcc_s,
# not even libc) and check the bundled example as the README says: run
# natively, and under qemu-aarch64 for ARM where the machine is not one.
# The native one also passes the whole end-to-end suite.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build portable reproducible aarch64 cross

checked=0
check() {  # check PRESET DIRECTORY ARCH RUNNER...: build, then check, the archive
  local preset=$1 dir=$2 arch=$3 archive name unpacked program needed report
  shift 3
  mkdir -p "$dir"
  rm -f "$dir"/korvaten-*-linux-*.tar.gz
  cmake --workflow --preset "$preset" --fresh >"$dir/workflow.log" 2>&1 \
    || { cat "$dir/workflow.log"; echo "portable: the $preset workflow failed" >&2; exit 1; }
  archive=$(echo "$dir"/korvaten-*-linux-"$arch".tar.gz)
  [ -f "$archive" ] || { echo "portable: $preset left no $dir/korvaten-<version>-linux-$arch.tar.gz" >&2; exit 1; }
  name=$(basename "$archive" .tar.gz)
  echo "-- $archive"
  (cd "$dir" && sha256sum -c "$name.tar.gz.sha256")
  tar -tvzf "$archive" --full-time --numeric-owner
  unpacked=$(mktemp -d)
  tar -xzf "$archive" -C "$unpacked"
  for file in korvaten korvaten.1 README.md LICENSE; do
    [ -f "$unpacked/$name/$file" ] || { echo "portable: $archive has no $name/$file" >&2; exit 1; }
  done
  program=$unpacked/$name/korvaten
  file "$program"
  needed=$(readelf -d "$program" | grep NEEDED || true)
  [ -z "$needed" ] || { echo "$needed"; echo "portable: $name/korvaten needs shared libraries" >&2; exit 1; }
  grep -q 'INTERP' <<<"$(readelf -l "$program")" && { echo "portable: $name/korvaten asks for a dynamic loader" >&2; exit 1; }
  MANWIDTH=80 man --warnings -l "$unpacked/$name/korvaten.1" 2>&1 >/dev/null | grep . \
    && { echo "portable: the archive's manual page renders with warnings" >&2; exit 1; }
  if [ "$#" -eq 0 ] && [ "$(uname -m)" != "$arch" ]; then
    echo "portable: $name/korvaten is checked for its form only: this machine is $(uname -m) and no emulator was given"
  else
    cp -r examples "$unpacked/example"
    report=$(cd "$unpacked/example" && "$@" "$program" -wroms </dev/null)
    echo "$report"
    [ "$(grep -c ' - FOUND	' <<<"$report")" -eq 3 ] && [ "$(grep -c ' - MISSING	' <<<"$report")" -eq 2 ] \
      || { echo "portable: $name/korvaten did not check the example as the README says (3 FOUND, 2 MISSING)" >&2; exit 1; }
  fi
  rm -rf "$unpacked"
  checked=$((checked + 1))
}

# The native archive, then the ARM one cross-built (on an x86-64 machine).
check portable build-portable "$(uname -m)"

# The whole end-to-end suite against the statically linked program.
echo "-- the end-to-end suite against the portable program"
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_tests
unpacked=$(mktemp -d)
tar -xzf build-portable/korvaten-*-linux-"$(uname -m)".tar.gz -C "$unpacked"
KORVATEN_BIN=$(echo "$unpacked"/korvaten-*/korvaten) build/tests/e2e_tests >build-portable/e2e.log 2>&1 \
  || { cat build-portable/e2e.log; echo "portable: the end-to-end suite failed against the portable program" >&2; exit 1; }
grep -E '^\[  (PASSED|SKIPPED|FAILED) ' build-portable/e2e.log || true
rm -rf "$unpacked"
if [ "$(uname -m)" = aarch64 ]; then
  :
elif ! command -v aarch64-linux-gnu-g++ >/dev/null; then
  echo "portable: no aarch64-linux-gnu-g++ after installing the packages; the ARM archive is left out"
elif command -v qemu-aarch64 >/dev/null; then
  check portable-aarch64 build-portable-aarch64 aarch64 qemu-aarch64
else
  check portable-aarch64 build-portable-aarch64 aarch64
fi
[ "$checked" -gt 0 ] || { echo "portable: no archive was checked" >&2; exit 1; }
echo "portable: $checked archives checked"
