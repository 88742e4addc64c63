# Every C and C++ source follows .clang-format.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need format
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror
echo "formatting: $(git ls-files '*.cpp' '*.h' '*.c' | wc -l) files clean"
