# The reader threads under ThreadSanitizer: the whole suite on a TSan build.
# The e2e suite runs the shipped program (eight readers on two cores or
# more, none on one) and the test build with 0, 1 and 4 readers forced; the
# fault table adds rows with 1 and 4 readers.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build

probe=$(mktemp -d "${TMPDIR:-/tmp}/korvaten-tsan.XXXXXX")
trap 'rm -rf "$probe"' EXIT
cat >"$probe/race.cpp" <<'CPP'
#include <thread>
int shared;
int main() {
  std::thread t([] { ++shared; });
  ++shared;
  t.join();
  return 0;
}
CPP
if ! c++ -fsanitize=thread -g -o "$probe/race" "$probe/race.cpp" 2>"$probe/err"; then
  echo "tsan: this compiler cannot build with -fsanitize=thread:" >&2
  cat "$probe/err" >&2
  exit 1
fi

# A probe with a known race must run and be reported; some kernels' address
# layout (a large vm.mmap_rnd_bits) keeps older TSan runtimes from starting,
# which setarch -R (no address randomization) works around.
runner=()
detects() {
  "$@" "$probe/race" >/dev/null 2>"$probe/err" || true
  grep -q "ThreadSanitizer: data race" "$probe/err"
}
if ! detects; then
  arch=$(uname -m)
  if command -v setarch >/dev/null && detects setarch "$arch" -R; then
    runner=(setarch "$arch" -R)
    echo "tsan: runs only without address randomization" \
      "(vm.mmap_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo '?')): the suite runs under setarch -R"
  else
    echo "tsan: the runtime does not start, or reports no race in the probe:" >&2
    cat "$probe/err" >&2
    exit 1
  fi
fi
echo "tsan: the probe's race is reported; $(nproc) cores here"
[ "$(nproc)" -ge 2 ] || echo "tsan: one core: the shipped program reads on its main thread here;" \
  "the readers1 and readers4 runs of the test build still start threads"

"${runner[@]}" cmake --workflow --preset tsan
ran=$(ctest --test-dir build-tsan -N -R '^readers[14]\.' | sed -n 's/^Total Tests: //p')
echo "tsan: ${ran:-0} e2e tests ran with reader threads forced"
[ "${ran:-0}" -gt 0 ] || { echo "tsan: no test ran with reader threads" >&2; exit 1; }
