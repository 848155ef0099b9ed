#!/usr/bin/env bash
# The whole test command (make test): the format check, the release build with its tests and the
# browser tests, the unit tests under ASan + UBSan, and clang-tidy.
#
# The sanitizer build and clang-tidy run beside the release tests and the browser tests, which
# leave much of a two-core machine idle (they wait on sockets, timers and the browser), in the
# idle scheduling class so that the tests keep their speed. The time of each step is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."

# The work beside the tests (started below).
if [ "${1:-}" = --beside ]; then
  t=$SECONDS
  cmake --build --preset asan-ubsan
  echo "beside: sanitizer build $((SECONDS - t)) s"
  t=$SECONDS
  scripts/lint.sh tidy build
  echo "beside: clang-tidy $((SECONDS - t)) s"
  exit 0
fi

times=()
step() {
  local name="$1" t=$SECONDS
  shift
  "$@"
  times+=("$(printf '%5d s  %s' $((SECONDS - t)) "$name")")
}
report() {
  echo "test: the steps' times"
  printf '  %s\n' "${times[@]}"
  echo "  $((SECONDS - start)) s in all"
}
start=$SECONDS

step "format check" scripts/lint.sh format
step "release build" bash -c 'cmake --preset release && cmake --build --preset release'
step "sanitizer configure" cmake --preset asan-ubsan

# The idle scheduling class: the work beside runs only on a core the tests leave idle. It stays
# in this session, since a session of its own would be a scheduling group of its own (autogroup)
# and share the machine equally with the tests; job control gives it a process group to stop.
log="$(mktemp)"
set -m
chrt --idle 0 "$0" --beside >"$log" 2>&1 &
beside=$!
set +m
stop_beside() {
  kill -- "-$beside" 2>/dev/null || true
  rm -f "$log"
}
trap stop_beside EXIT

step "release tests" ctest --preset release
step "browser tests" tests/e2e/run.sh build
t=$SECONDS
status=0
wait "$beside" || status=$?
times+=("$(printf '%5d s  %s' $((SECONDS - t)) "waiting for the work beside the tests")")
echo "test: the sanitizer build and clang-tidy, run beside the tests:"
cat "$log"
[ "$status" -eq 0 ] || { echo "test: the sanitizer build or clang-tidy failed" >&2; exit 1; }
while read -r line; do times+=("        ${line#beside: } (beside the tests, when a core was idle)"); done < <(grep '^beside: ' "$log")

step "sanitizer tests" ctest --preset asan-ubsan
report
