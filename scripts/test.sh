#!/usr/bin/env bash
# The whole test command (make test): the format check, the release build with its tests and the
# browser tests, the unit tests under ASan + UBSan, and clang-tidy last (it reads the release
# build's compile commands and generated headers). The time of each step is printed at the end.
#
# The steps run one after another: run beside the tests (even in the idle scheduling class), the
# sanitizer build slowed the release and browser tests about as much as it saved.
set -euo pipefail
cd "$(dirname "$0")/.."

times=()
step() {
  local name="$1" t=$SECONDS
  shift
  "$@"
  times+=("$(printf '%5d s  %s' $((SECONDS - t)) "$name")")
}
start=$SECONDS

step "format check" scripts/lint.sh format
step "release build" bash -c 'cmake --preset release && cmake --build --preset release'
step "release tests" ctest --preset release
step "browser tests" tests/e2e/run.sh build
step "sanitizer build" bash -c 'cmake --preset asan-ubsan && cmake --build --preset asan-ubsan'
step "sanitizer tests" ctest --preset asan-ubsan
step "clang-tidy" scripts/lint.sh tidy build

echo "test: the steps' times"
printf '  %s\n' "${times[@]}"
echo "  $((SECONDS - start)) s in all"
