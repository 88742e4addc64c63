# The whole suite built by clang, warnings fatal.
set -euo pipefail
source .ci/lib.sh
cmake --workflow --preset clang
