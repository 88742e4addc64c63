#!/usr/bin/env bash
# The fuzz campaign, run on demand (CI runs the short smoke in
# .ci/stages/60-fuzz.sh): every target for a set time, starting from and
# growing its corpus in fuzz/corpus/<target>, which is then merged down to
# the inputs that add coverage, ready to commit.
#
#   fuzz/campaign.sh [seconds per target] [target...]
#
# Seconds default to 600; targets to all four. Findings (crashes, leaks,
# time-outs) are kept in build-fuzz/findings/<target>/; the script ends with
# status 1 if there are any. Each target prints its executions and the
# corpus's size before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(applymask readoptions hashindex crc)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVATEN_FUZZ=ON -DKORVATEN_TESTS=OFF -DKORVATEN_WERROR=ON >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

found=0
summary=()
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  log=build-fuzz/findings/$target.log
  mkdir -p "$corpus" "$findings"
  before=$(find "$corpus" -type f | wc -l)
  seeds=$(mktemp -d)
  cp -pR "$corpus"/. "$seeds"/
  echo "-- fuzz_$target for $seconds s (corpus: $before inputs)"
  status=0
  build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" </dev/null >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  # The seeds stay as they are; of the new inputs, only those that add
  # coverage to them are kept.
  build-fuzz/fuzz/fuzz_$target -merge=1 -max_len=8192 "$seeds" "$corpus" >/dev/null 2>&1 || true
  rm -f "$corpus"/*
  cp -p "$seeds"/* "$corpus"/
  rm -rf "$seeds"
  after=$(find "$corpus" -type f | wc -l)
  artifacts=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    found=1
    tail -n 40 "$log"
  fi
  summary+=("$(printf '%-12s %8s s %12s runs %8s /s  corpus %4s -> %4s  findings %s' \
    "$target" "$seconds" "${runs:-?}" "${rate:-?}" "$before" "$after" "$artifacts")")
done
printf '%s\n' "${summary[@]}"
exit "$found"
