# The unit tests built for 32-bit x86 and run natively: every kernel builds
# and passes in 32-bit mode too.
set -euo pipefail
source .ci/lib.sh
need_packages g++-i686-linux-gnu googletest

cmake -S . -B build-i686 -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVATEN_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake -DKORVATEN_GTEST_FROM_SOURCE=ON
cmake --build build-i686 --target unit_tests
# Death tests fork only: re-run, the program would look for a loader this
# 64-bit system does not have.
/usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib \
  build-i686/tests/unit_tests --gtest_death_test_style=fast
