# Helpers for the CI scripts.

# Installs the named Debian packages that are not installed yet.
need_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    if [ -z "${KORVATEN_APT_UPDATED:-}" ]; then
      apt-get update -qq
      export KORVATEN_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
