# The README's example command.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cmake --workflow --preset example
