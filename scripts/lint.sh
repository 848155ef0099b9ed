#!/usr/bin/env bash
# The guard rails of the source: the format check, then clang-tidy (.clang-tidy) over every
# source of the program. Fails on any finding.
#   scripts/lint.sh format        only the format check (a second)
#   scripts/lint.sh tidy [build]  only clang-tidy, with the compile commands of a configured build
#   scripts/lint.sh [build]       both
set -euo pipefail
cd "$(dirname "$0")/.."

what="all"
case "${1:-}" in format | tidy) what="$1"; shift ;; esac
build="${1:-build}"

if [ "$what" != tidy ]; then
  find common store reports importing server tests bench main.cpp \
      \( -name '*.cpp' -o -name '*.h' \) -not -path 'tests/e2e/*' -print0 |
    xargs -0 clang-format --dry-run --Werror
  echo "lint: format clean"
fi

if [ "$what" != format ]; then
  [ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json (cmake --preset release)" >&2; exit 1; }
  # The compile commands less the precompiled header (GCC's, which clang cannot read): each
  # source is checked with exactly the includes it names.
  commands="$(mktemp -d)"
  trap 'rm -rf "$commands"' EXIT
  sed -e 's# -Winvalid-pch -include [^ ]*/cmake_pch\.hxx##g' "$build/compile_commands.json" \
    >"$commands/compile_commands.json"
  status=0
  { find common store reports importing server -name '*.cpp' -print0; printf 'main.cpp\0'; } |
    xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$commands" --quiet 2> >(grep -v 'warnings\? generated' >&2) ||
    status=$?
  [ "$status" -eq 0 ] || { echo "lint: clang-tidy found the above" >&2; exit 1; }
  echo "lint: clang-tidy clean"
fi
