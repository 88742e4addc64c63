# The micro-benchmarks must build; they run by hand (see bench/), never here.
set -euo pipefail
source .ci/lib.sh
need_packages libbenchmark-dev

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVATEN_WERROR=ON \
  -DKORVATEN_BENCH=ON -DKORVATEN_TESTS=OFF
cmake --build build-bench
