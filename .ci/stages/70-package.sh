# The installed tool: lints the manual page, builds the Debian package with
# CPack, checks its contents with dpkg-deb and lintian, installs it, runs the
# installed program and finds its manual, then removes the package again.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build manual package

echo "-- manual page: groff and mandoc warnings"
warnings=$( { groff -ww -z -man docs/korvaten.1; groff -ww -z -man -Tutf8 docs/korvaten.1;
              mandoc -T lint docs/korvaten.1; } 2>&1) || { echo "$warnings"; exit 1; }
if [ -n "$warnings" ]; then
  echo "$warnings"
  echo "docs/korvaten.1 does not render cleanly"
  exit 1
fi

echo "-- package: cmake --workflow --preset package"
rm -f build-package/korvaten_*.deb
cmake --workflow --preset package --fresh
arch=$(dpkg --print-architecture)
shopt -s nullglob
debs=(build-package/korvaten_*_"$arch".deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "expected one build-package/korvaten_<version>_$arch.deb, found: ${debs[*]:-none}"
  exit 1
fi
deb=${debs[0]}
shopt -u nullglob
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "korvaten_${version}_${arch}.deb" ] || { echo "bad name: $deb"; exit 1; }

echo "-- contents of $deb"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
for path in ./usr/bin/korvaten ./usr/share/man/man1/korvaten.1.gz \
            ./usr/share/doc/korvaten/README.md ./usr/share/doc/korvaten/LICENSE \
            ./usr/share/doc/korvaten/copyright ./usr/share/doc/korvaten/changelog.gz; do
  grep -q " $path\$" <<<"$listing" || { echo "missing from the package: $path"; exit 1; }
done
grep -q libc6 <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "no shared-library dependencies"; exit 1; }

echo "-- lintian (all tags shown; only tags missing from .ci/lintian-accepted fail)"
lintian --info --display-info --pedantic "$deb" || true
lintian --display-info --pedantic --fail-on error,warning,info,pedantic \
  --suppress-tags-from-file .ci/lintian-accepted "$deb"

echo "-- install with dpkg -i"
trap 'echo "-- remove with dpkg -r"; dpkg -r korvaten' EXIT
dpkg -i "$deb"
[ "$(command -v korvaten)" = /usr/bin/korvaten ] || { echo "korvaten is not /usr/bin/korvaten"; exit 1; }

scratch=$(mktemp -d)
status=0
help=$(cd "$scratch" && korvaten '-?' </dev/null) || status=$?
echo "$help"
[ "$status" -eq 0 ] || { echo "korvaten -? exited with $status"; exit 1; }
grep -q '^Usage:  korvaten \[-?\]' <<<"$help" || { echo "no help screen"; exit 1; }
[ ! -e "$scratch/KORVATEN.LOG" ] || { echo "the help wrote a log"; exit 1; }
rm -rf "$scratch"

if [ -e /usr/share/man/man1/korvaten.1.gz ]; then
  manpage=$(man -w korvaten)
  echo "man -w korvaten: $manpage"
  [ "$manpage" = /usr/share/man/man1/korvaten.1.gz ] || { echo "unexpected manual path"; exit 1; }
  rendered=$(MANWIDTH=80 man --warnings korvaten 2>&1 >/dev/null) || true
  [ -z "$rendered" ] || { echo "$rendered"; echo "the installed manual renders with warnings"; exit 1; }
  grep -q 'DIAGNOSTICS' <<<"$(MANWIDTH=80 man korvaten 2>/dev/null)" || { echo "manual does not render"; exit 1; }
else
  # Minimal images tell dpkg to leave manual pages out. The package carries
  # the page (checked above); render it from the package instead.
  echo "NOTE: dpkg did not install the manual page; a path-exclude drops it here:"
  grep -rs path-exclude /etc/dpkg/dpkg.cfg.d/ || true
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  page=$unpacked/usr/share/man/man1/korvaten.1.gz
  rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
  [ -z "$rendered" ] || { echo "$rendered"; echo "the packaged manual renders with warnings"; exit 1; }
  grep -q 'DIAGNOSTICS' <<<"$(MANWIDTH=80 man -l "$page" 2>/dev/null)" \
    || { echo "the packaged manual does not render"; exit 1; }
  echo "the manual page in the package renders cleanly"
  rm -rf "$unpacked"
fi

echo "-- remove with dpkg -r"
trap - EXIT
dpkg -r korvaten
if command -v korvaten >/dev/null || [ -e /usr/share/man/man1/korvaten.1.gz ]; then
  echo "korvaten is still installed"
  exit 1
fi
