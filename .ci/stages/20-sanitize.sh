# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build
with_sanitizer_aslr cmake --workflow --preset sanitize
