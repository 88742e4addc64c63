# The README's example command.
set -euo pipefail
source .ci/lib.sh
cmake --workflow --preset example
