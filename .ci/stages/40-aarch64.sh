# The unit tests cross-built for 64-bit ARM and run under qemu-aarch64, whose
# default CPU has the CRC32 and PMULL instructions: the ARM kernels must run
# here, not be skipped.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build cross aarch64

cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64

log=build-aarch64/unit_tests.log
qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/tests/unit_tests \
  --gtest_death_test_style=fast >"$log" 2>&1 || { cat "$log"; echo "aarch64: the unit tests failed" >&2; exit 1; }
grep -E '^\[  (PASSED|SKIPPED|FAILED) ' "$log" || true
kernel_summary "$log" aarch64
for kernel in arm_crc arm_pmull; do
  if [[ " ${KERNELS_RAN[*]} " != *" $kernel "* ]] || grep -q "^\[  SKIPPED \] AllKernels/CrcKernel\..*/$kernel " "$log"; then
    echo "aarch64: the $kernel kernel did not run under qemu-aarch64" >&2
    exit 1
  fi
done
