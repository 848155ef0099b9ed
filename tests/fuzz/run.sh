#!/usr/bin/env bash
# Builds the fuzz harnesses (clang, ASan + UBSan, in build-fuzz/) and runs one of them.
#   tests/fuzz/run.sh NAME [SECONDS] [RUNS]      NAME: http query cookie csv json xlsx xls base64 datetime
# Stops after SECONDS (default 600) or RUNS executions (default 1000000), whichever comes first.
# New inputs go to build-fuzz/corpus/NAME; the committed seeds in tests/fuzz/corpus/NAME are read only.
# Crash inputs are written to build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
name=${1:?harness name}
seconds=${2:-600}
runs=${3:-1000000}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTELOR_FUZZ=ON
fi
cmake --build build-fuzz --target "fuzz_$name"
mkdir -p "build-fuzz/corpus/$name" build-fuzz/artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "build-fuzz/tests/fuzz/fuzz_$name" "build-fuzz/corpus/$name" "tests/fuzz/corpus/$name" \
  -max_total_time="$seconds" -runs="$runs" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
  -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1
