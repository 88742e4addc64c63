# The unit tests cross-built for 64-bit ARM and run under qemu-aarch64, whose
# default CPU has the CRC32 and PMULL instructions: the ARM kernels must run
# here, not be skipped.
set -euo pipefail
source .ci/lib.sh
need_packages g++-aarch64-linux-gnu qemu-user googletest

cmake -S . -B build-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVATEN_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DKORVATEN_GTEST_FROM_SOURCE=ON
cmake --build build-aarch64 --target unit_tests

log=build-aarch64/unit_tests.log
# Death tests fork only: qemu-user cannot re-run an aarch64 program by itself.
qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/tests/unit_tests \
  --gtest_death_test_style=fast 2>&1 | tee "$log"

for kernel in arm_crc arm_pmull; do
  passed=$(grep -c "^\[       OK \] AllKernels/CrcKernel\..*/$kernel " "$log" || true)
  skipped=$(grep -c "^\[  SKIPPED \] AllKernels/CrcKernel\..*/$kernel " "$log" || true)
  echo "aarch64: kernel $kernel: $passed tests passed, $skipped skipped"
  if [ "$passed" -eq 0 ] || [ "$skipped" -ne 0 ]; then
    echo "aarch64: the $kernel kernel did not run under qemu-aarch64" >&2
    exit 1
  fi
done
