# Reproducible packages: the repository is cloned twice into directories of
# different names and lengths, and each clone builds the Debian package, both
# Windows zips and the portable Linux archive, the second a while later and
# in another time zone. Every artifact, and its .sha256 list, must be byte
# for byte the same. Both are packed by the same user with umask 022: the
# zips record the packer's numeric user and group, and the .deb's ar
# members its umask, which CPack offers no setting for (directories inside
# the packages are 755 whatever the umask). When one differs, the stage
# prints which, and what differs inside it (member lists with times and
# owners, and the files whose contents differ).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build package windows reproducible

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "reproducible: $PWD is not a git checkout, so there is nothing to clone" >&2
  exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "reproducible: NOTE: the clones build the commit $(git rev-parse --short HEAD); uncommitted changes are not in them"
fi

# What each clone builds: the workflow preset and the artifacts it leaves.
declare -A ARTIFACTS=(
  [package]="build-package/korvaten_*.deb"
  [portable]="build-portable/korvaten-*-linux-*.tar.gz"
  [win64]="build-win64/korvaten-*-win64.zip"
  [win32]="build-win32/korvaten-*-win32.zip"
)
presets=(package portable)
for compiler in x86_64-w64-mingw32-g++ i686-w64-mingw32-g++; do
  command -v "$compiler" >/dev/null || echo "reproducible: no $compiler after installing the packages; its zip is left out"
done
command -v x86_64-w64-mingw32-g++ >/dev/null && presets+=(win64)
command -v i686-w64-mingw32-g++ >/dev/null && presets+=(win32)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvaten-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
first=$scratch/a
second=$scratch/clone-with-a-longer-name/b

build() {  # build DIR: clone, then every preset's workflow, its log kept
  local dir=$1 preset
  git clone --quiet --no-hardlinks "$PWD" "$dir"
  for preset in "${presets[@]}"; do
    (cd "$dir" && cmake --workflow --preset "$preset" >"$dir.$preset.log" 2>&1) \
      || { tail -30 "$dir.$preset.log"; echo "reproducible: the $preset workflow failed in $dir" >&2; exit 1; }
  done
}

start=$(date +%s)
umask 022
build "$first"
echo "reproducible: first clone built in $(( $(date +%s) - start )) s at $first"
start=$(date +%s)
(umask 022 && TZ=Pacific/Chatham build "$second")
echo "reproducible: second clone built in $(( $(date +%s) - start )) s at $second (TZ=Pacific/Chatham)"

# What a listing of each kind of archive shows, times and owners included.
listing() {
  case "$1" in
    *.deb) ar tv "$1"; dpkg-deb -I "$1"; dpkg-deb -c "$1" ;;
    *.tar.gz) tar -tvzf "$1" --full-time --numeric-owner ;;
    *.zip) zipinfo -l "$1"; zipinfo -v "$1" | grep -E 'modified|UID|Unix file attributes' ;;
  esac
}
unpack() {
  mkdir -p "$2"
  case "$1" in
    *.deb) dpkg-deb -x "$1" "$2" ;;
    *.tar.gz) tar -xzf "$1" -C "$2" ;;
    *.zip) unzip -q "$1" -d "$2" ;;
  esac
}
explain() {  # explain A B: what differs between two builds of one artifact
  echo "--- listings (first clone, second clone):"
  diff -u <(listing "$1" 2>&1) <(listing "$2" 2>&1) || true
  echo "--- files whose contents differ:"
  unpack "$1" "$scratch/x/a"
  unpack "$2" "$scratch/x/b"
  diff -rq "$scratch/x/a" "$scratch/x/b" || true
  echo "--- first differing bytes of the archives (offset, octal bytes):"
  cmp -l "$1" "$2" | head -10 || true
  rm -rf "$scratch/x"
}

compared=0
differ=0
for preset in "${presets[@]}"; do
  shopt -s nullglob
  built=($first/${ARTIFACTS[$preset]})
  shopt -u nullglob
  [ "${#built[@]}" -eq 1 ] || { echo "reproducible: $preset left ${#built[@]} artifacts: ${built[*]:-none}" >&2; exit 1; }
  relative=${built[0]#"$first/"}
  for file in "$relative" "$relative.sha256"; do
    if cmp -s "$first/$file" "$second/$file"; then
      echo "reproducible: same  $(sha256sum "$first/$file" | cut -c1-16)  $file"
    else
      echo "reproducible: DIFFERENT  $file"
      [ "$file" = "$relative" ] && explain "$first/$file" "$second/$file"
      differ=$((differ + 1))
    fi
    compared=$((compared + 1))
  done
  (cd "$first/$(dirname "$relative")" && sha256sum -c "$(basename "$relative").sha256")
done

[ "$compared" -gt 0 ] || { echo "reproducible: nothing was compared" >&2; exit 1; }
if [ "$differ" -gt 0 ]; then
  echo "reproducible: $differ of $compared files differ between the two builds" >&2
  exit 1
fi
echo "reproducible: all $compared files are identical in both builds"
