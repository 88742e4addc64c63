# The fault table against the release and the sanitized program. Where this
# machine lets us mount (root), the rows that need a mount must run, not skip.
set -euo pipefail
source .ci/lib.sh
need_packages util-linux
probe=$(mktemp -d)
if mount -t tmpfs -o size=64k korvaten-probe "$probe" 2>/dev/null; then
  umount "$probe"
  export KORVATEN_FAULTS_STRICT=1
else
  echo "NOTE: cannot mount here; the real-condition rows of the fault table skip" >&2
fi
rmdir "$probe"
for dir in build build-sanitize; do
  if [ ! -x "$dir/tests/faults/fault_tests" ]; then
    echo "$dir has no fault suite; the earlier steps build it" >&2
    exit 1
  fi
  echo "-- fault table against $dir/korvaten"
  "$dir/tests/faults/fault_tests" --gtest_brief=1 </dev/null
done
