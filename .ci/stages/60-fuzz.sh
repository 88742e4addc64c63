# Bounded libFuzzer runs of every fuzz target; any finding fails the stage.
# KORVATEN_FUZZ_SECONDS sets the time per target (45 by default).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build clang
seconds=${KORVATEN_FUZZ_SECONDS:-45}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVATEN_FUZZ=ON -DKORVATEN_TESTS=OFF -DKORVATEN_WERROR=ON >/dev/null
targets=(applymask readoptions hashindex crc)
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the repo stay as they are.
  scratch=$(mktemp -d)
  echo "-- fuzz_$target for $seconds s"
  if ! with_sanitizer_aslr build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$scratch/" "$scratch" "fuzz/corpus/$target" \
      </dev/null >"$scratch.log" 2>&1; then
    tail -n 60 "$scratch.log"
    echo "fuzz_$target found a failure; the input is in $scratch/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$scratch.log" | sed "s/^/fuzz_$target /"
  rm -rf "$scratch" "$scratch.log"
done
