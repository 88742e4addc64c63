# The benchmarks must build, and their script is proven on a tiny corpus; the
# benchmarks themselves run on demand only (bench/run-bench.sh).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build utils bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVATEN_WERROR=ON \
  -DKORVATEN_TESTS=OFF -DKORVATEN_BENCH=ON >/dev/null
cmake --build build-bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 bench/run-bench.py --smoke --dir "$dir" --korvaten build-bench/korvaten
