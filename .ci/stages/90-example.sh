# The README's example command.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build
cmake --workflow --preset example
