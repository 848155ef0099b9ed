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
  # clang-tidy reads the sources as a few translation units of many files each (one per core):
  # the standard and library headers are parsed and matched once a unit rather than once a file,
  # which was most of its time. So no two sources may give a file-local name two meanings. A
  # missing include still fails the release build, which compiles each source on its own.
  # The units are compiled with the library's own flags, less the precompiled header (GCC's,
  # which clang cannot read).
  units="$(mktemp -d)"
  trap 'rm -rf "$units"' EXIT
  root="$(pwd)"
  flags="$(sed -n "s#^ *\"command\": \"\(.*\) -o [^ ]*vantelor_core\.dir/common/text\.cpp\.o -c .*#\1#p" \
      "$build/compile_commands.json" | sed -e 's# -Winvalid-pch -include [^ ]*/cmake_pch\.hxx##g')"
  [ -n "$flags" ] || { echo "lint: no compile command of common/text.cpp in $build" >&2; exit 1; }
  directory="$(cd "$build" && pwd)"
  count="$(nproc)"
  # Largest first, each to the unit with the fewest bytes so far.
  { find common store reports importing server -name '*.cpp' -printf '%s %p\n'; printf '%s main.cpp\n' "$(stat -c %s main.cpp)"; } |
    sort -rn | awk -v n="$count" -v dir="$units" -v root="$root" '
      { best = 0; for (i = 1; i < n; i++) if (size[i] < size[best]) best = i
        size[best] += $1
        printf "#include \"%s/%s\"  // NOLINT(bugprone-suspicious-include)\n", root, $2 > (dir "/unit_" best ".cpp") }'
  { echo "["
    sep=""
    for unit in "$units"/unit_*.cpp; do
      printf '%s{"directory": "%s", "command": "%s -c %s", "file": "%s"}\n' "$sep" "$directory" "$flags" "$unit" "$unit"
      sep=","
    done
    echo "]"; } >"$units/compile_commands.json"
  status=0
  printf '%s\0' "$units"/unit_*.cpp |
    xargs -0 -n 1 -P "$count" clang-tidy -p "$units" --config-file="$root/.clang-tidy" --quiet \
      2> >(grep -v 'warnings\? generated' >&2) || status=$?
  [ "$status" -eq 0 ] || { echo "lint: clang-tidy found the above" >&2; exit 1; }
  echo "lint: clang-tidy clean"
fi
