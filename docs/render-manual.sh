#!/usr/bin/env bash
# The Windows manual as plain text, for the Windows archives (Windows has no
# man), from its own page, docs/korvaten-windows.1 (docs/korvaten.1 is the
# Linux page):
#
#   docs/render-manual.sh           rewrites docs/korvaten.txt from docs/korvaten-windows.1
#   docs/render-manual.sh --check   fails when docs/korvaten.txt is not current
#
# The text is committed, so a build needs no groff; CI renders it again and
# compares. ASCII output, 78 columns, no bold or underline by overstrike.
set -euo pipefail
cd "$(dirname "$0")"
render() { groff -man -Tascii -P-cbou korvaten-windows.1; }
if [ "${1:-}" = --check ]; then
  if ! diff -u korvaten.txt <(render); then
    echo "docs/korvaten.txt is not docs/korvaten-windows.1 rendered: run docs/render-manual.sh" >&2
    exit 1
  fi
  echo "docs/korvaten.txt matches docs/korvaten-windows.1"
else
  render >korvaten.txt
fi
