#!/usr/bin/env bash
# Runs the whole-run benchmark and regenerates BENCHMARKS.md and
# bench/throughput.png. Installs the peers it times when they are missing
# (Debian packages; needs root), builds korvaten and its test build
# korvaten-hooks when build/ lacks them, and passes its arguments on to
# bench/run-bench.py (--help lists them; --smoke is the quick check CI runs).
# The whole table, the build before reading ahead (commit 5c21920, built by
# the script) and the cold, one-core and pure-read runs included, comes from
# this one command.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for pkg in python3 rhash cksfv time python3-matplotlib libfuse3-dev libbenchmark-dev fuse3 strace; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages (not root, not installing): ${missing[*]}" >&2
  fi
fi
exec /usr/bin/python3 bench/run-bench.py "$@"
