# The whole suite built by clang, warnings fatal.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cmake --workflow --preset clang
