# The fault table against the release and the sanitized program. Where this
# machine lets us mount (root), the rows that need a mount must run, not skip.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build utils
probe=$(mktemp -d)
if mount -t tmpfs -o size=64k korvaten-probe "$probe" 2>/dev/null; then
  umount "$probe"
  export KORVATEN_FAULTS_STRICT=1
else
  echo "NOTE: cannot mount here; the real-condition rows of the fault table skip" >&2
fi
rmdir "$probe"
# The release and the sanitized builds come from the earlier stages; when
# this stage runs alone it builds them (a no-op when they are up to date).
for preset in default sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target fault_tests
done
for dir in build build-sanitize; do
  echo "-- fault table against $dir/korvaten"
  with_sanitizer_aslr "$dir/tests/faults/fault_tests" --gtest_brief=1 </dev/null
done
