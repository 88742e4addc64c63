# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source .ci/lib.sh
cmake --workflow --preset sanitize
