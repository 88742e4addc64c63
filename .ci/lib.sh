# Helpers for the CI scripts. Sourcing this file moves to the repository's
# root, so a stage can be run from anywhere: bash .ci/stages/41-i686.sh
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Every Debian package that CI installs, named once, in sets by what needs
# them; a stage asks for sets: need cross i686
declare -A PACKAGE_SETS=(
  [build]="cmake ninja-build g++ libgtest-dev libgmock-dev"
  [clang]="clang libclang-rt-14-dev"
  [format]="clang-format"
  [utils]="util-linux"
  [filesystems]="dosfstools exfatprogs exfat-fuse fusefat ntfs-3g fuse3 strace"
  [cross]="googletest qemu-user"
  [aarch64]="g++-aarch64-linux-gnu"
  [i686]="g++-i686-linux-gnu"
  [bench]="libbenchmark-dev python3 rhash cksfv time libfuse3-dev fuse3 strace"
  [manual]="groff-base mandoc man-db"
  [package]="lintian dpkg-dev file binutils gzip"
  [windows]="g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64"
  # Debian's 32-bit Wine, beside the 64-bit one: needs the i386 architecture
  # (add_architecture i386) and a kernel that runs 32-bit programs
  # (kernel_runs_i386)
  [wine32]="wine32:i386"
  [s390x]="g++-s390x-linux-gnu"
  [reproducible]="git unzip tzdata"
  [portable]="tar gzip binutils file man-db"
  [powercut]="user-mode-linux dosfstools mtools e2fsprogs python3 gcc"
)

need() {
  local set packages=()
  for set in "$@"; do
    [ -n "${PACKAGE_SETS[$set]:-}" ] || { echo "no package set named $set in .ci/lib.sh" >&2; return 1; }
    read -ra more <<<"${PACKAGE_SETS[$set]}"
    packages+=("${more[@]}")
  done
  need_packages "${packages[@]}"
}

# Installs the named Debian packages that are not installed yet. The
# installer's chatter goes to a file, shown only when the install fails.
need_packages() {
  local missing=() log
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  log=$(mktemp)
  if [ -z "${KORVATEN_APT_UPDATED:-}" ]; then
    apt-get update -qq >"$log" 2>&1 || { cat "$log"; rm -f "$log"; return 1; }
    export KORVATEN_APT_UPDATED=1
  fi
  if ! apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Lets dpkg install packages of another architecture (i386 on amd64); the
# next install reads the package lists anew.
add_architecture() {
  local arch=$1
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  echo "adding the $arch architecture to dpkg"
  dpkg --add-architecture "$arch"
  unset KORVATEN_APT_UPDATED
}

# Whether this kernel runs 32-bit x86 programs (not every x86-64 kernel
# does): a 96-byte static i386 program, made here so that no toolchain is
# needed, must end with its own status, 42. A refusing kernel gives ENOEXEC.
# On failure, I386_REFUSED says what happened.
kernel_runs_i386() {
  local probe status
  probe=$(mktemp)
  # ELF header, one loadable segment, then: mov eax,1; mov ebx,42; int 0x80
  printf '\x7fELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x03\0\x01\0\0\0\x54\x80\x04\x08' >"$probe"
  printf '\x34\0\0\0\0\0\0\0\0\0\0\0\x34\0\x20\0\x01\0\0\0\0\0\0\0' >>"$probe"
  printf '\x01\0\0\0\0\0\0\0\0\x80\x04\x08\0\x80\x04\x08\x60\0\0\0\x60\0\0\0\x05\0\0\0\0\x10\0\0' >>"$probe"
  printf '\xb8\x01\0\0\0\xbb\x2a\0\0\0\xcd\x80' >>"$probe"
  chmod +x "$probe"
  I386_REFUSED=$("$probe" 2>&1) && status=0 || status=$?
  rm -f "$probe"
  [ "$status" -eq 42 ] && return 0
  I386_REFUSED="a 32-bit x86 program ended with status $status${I386_REFUSED:+: ${I386_REFUSED%%$'\n'*}}"
  return 1
}

# Runs a command where the sanitizers can map their shadow memory. Kernels
# with more address-space randomisation than 28 bits (vm.mmap_rnd_bits)
# break the sanitizer run-times of this toolchain at random; lower it where
# we may, else switch randomisation off for the command alone.
with_sanitizer_aslr() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
  if [ "$bits" -le 28 ]; then
    "$@"
  elif sysctl -qw vm.mmap_rnd_bits=28 2>/dev/null; then
    echo "NOTE: vm.mmap_rnd_bits was $bits; lowered to 28 for the sanitizers"
    "$@"
  else
    echo "NOTE: vm.mmap_rnd_bits is $bits and cannot be lowered; running with randomisation off (setarch -R)"
    setarch "$(uname -m)" -R "$@"
  fi
}

# Prints, for a unit-test log, how many tests of each CRC kernel passed and
# were skipped, and sets KERNELS_RAN to the names of the kernels that passed
# at least one test.
kernel_summary() {
  local log=$1 label=$2 kernel passed skipped
  KERNELS_RAN=()
  for kernel in portable pclmul vpclmul_avx2 vpclmul_avx512 arm_crc arm_pmull; do
    passed=$(grep -c "^\[       OK \] AllKernels/CrcKernel\..*/$kernel " "$log" || true)
    skipped=$(grep -c "^\[  SKIPPED \] AllKernels/CrcKernel\..*/$kernel " "$log" || true)
    echo "$label: kernel $kernel: $passed tests passed, $skipped skipped"
    [ "$passed" -eq 0 ] || KERNELS_RAN+=("$kernel")
  done
}

# Prints the path of Wine's 64-bit loader itself (/usr/lib/wine/wine64 on
# Debian 12, wine64 on PATH on some installs, else `wine`), or returns 1
# when none runs. Where 32-bit Wine is installed too, Debian's `wine` is the
# 32-bit loader and runs an x86-64 program in a process of its own
# (start.exe /exec), which a test's signals would miss.
wine64_loader() {
  local candidate
  for candidate in /usr/lib/wine/wine64 wine64 wine; do
    if command -v "$candidate" >/dev/null && "$candidate" --version >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}
