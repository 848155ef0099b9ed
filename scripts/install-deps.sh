#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Safe to run again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libboost1.81-dev libboost-json1.81-dev
  libsqlitecpp-dev libsqlite3-dev sqlite3
  libsodium-dev libxlsxwriter-dev libzip-dev libexpat1-dev libfreexl-dev
  libutf8proc-dev media-types xdg-utils
  libgtest-dev libbenchmark-dev
)
if [ "${1:-}" = "--test" ]; then
  # browser tests drive Debian's Chromium through playwright-core from npm
  PACKAGES+=(chromium nodejs)
  # the guard rails of the source (scripts/lint.sh)
  PACKAGES+=(clang-format clang-tidy)
  # the build uses it when present: a second run of the tests compiles only what changed
  PACKAGES+=(ccache)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# nodejs from another repository may already bring npm; only ask for it when absent
if [ "${1:-}" = "--test" ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
