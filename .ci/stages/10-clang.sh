# The whole suite built by clang, warnings fatal.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build clang
cmake --workflow --preset clang
