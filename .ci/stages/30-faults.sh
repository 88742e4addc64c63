# The fault table against the release and the sanitized program. CI runs as
# root, so the rows that need a mount must run here, not skip.
set -euo pipefail
source .ci/lib.sh
need_packages util-linux
export KORVATEN_FAULTS_STRICT=1
for dir in build build-sanitize; do
  if [ ! -x "$dir/tests/faults/fault_tests" ]; then
    echo "$dir has no fault suite; the earlier steps build it" >&2
    exit 1
  fi
  echo "-- fault table against $dir/korvaten"
  "$dir/tests/faults/fault_tests" --gtest_brief=1 </dev/null
done
