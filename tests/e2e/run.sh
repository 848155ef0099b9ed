#!/usr/bin/env bash
# Browser tests: drive the web app through Debian's Chromium (headless) against the built server.
# Usage: tests/e2e/run.sh <build dir>
#
# The test files run in lanes, one per core (E2E_LANES overrides): each lane has a server of its
# own, in a temporary home on a free port with a random password, and takes the next file of the
# queue when its file ends. A browser test waits on the page much of the time, so two lanes on two
# cores take about three quarters of the time of one. Each file sets up the data it needs, so it
# does not matter which file ran before it on its lane. E2E_FILES="app texts" runs those files only.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: tests/e2e/run.sh <build dir>}" && pwd)"
binary="$build/vantelor-demo"
[ -x "$binary" ] || { echo "e2e: no server binary at $binary" >&2; exit 1; }
chromium_bin="$(command -v chromium || true)"
[ -n "$chromium_bin" ] || { echo "e2e: Debian's chromium is not installed (scripts/install-deps.sh --test)" >&2; exit 1; }

cd "$here"
npm ci --no-audit --no-fund --loglevel=error

lanes="${E2E_LANES:-$(nproc)}"
[ "$lanes" -ge 1 ] 2>/dev/null || lanes=1
work="$(mktemp -d)"
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"; }

# Starts lane $1's server and prints its address.
start_server() {
  local home="$work/home$1" password="e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" base="" port
  mkdir -p "$home"
  echo "$password" >"$work/password$1"
  for _ in 1 2 3; do
    port="$(free_port)"
    VANTELOR_DEMO_HOME="$home" VANTELOR_DEMO_NO_BROWSER=1 VANTELOR_DEMO_PASSWORD="$password" \
      VANTELOR_DEMO_PORT="$port" "$binary" >"$home/server.out" 2>"$home/server.err" &
    server_pids+=($!)
    for _ in $(seq 1 300); do
      base="$(sed -n 's/^Vantelor Demo started: //p' "$home/server.out" | head -n1)"
      [ -n "$base" ] && { echo "${base%/}" >"$work/base$1"; return 0; }
      kill -0 "${server_pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "e2e: lane $1's server did not start" >&2
  cat "$home/server.err" >&2
  return 1
}
# The first server prepares the scenarios' databases as it starts; the other lanes get copies, so
# that no lane waits for a generation that runs beside the other lanes' tests.
start_server 0
if [ "$lanes" -gt 1 ]; then
  prepared=(vantelor_demo_mall.sqlite vantelor_demo_network.sqlite)
  for _ in $(seq 1 1200); do
    ready=1
    for p in "${prepared[@]}"; do [ -s "$work/home0/data/$p" ] || ready=0; done
    [ "$ready" = 1 ] && break
    sleep 0.1
  done
  [ "$ready" = 1 ] || { echo "e2e: the scenarios were not prepared" >&2; exit 1; }
  for ((l = 1; l < lanes; l++)); do
    mkdir -p "$work/home$l/data"
    for p in "${prepared[@]}"; do cp "$work/home0/data/$p" "$work/home$l/data/"; done
    start_server "$l"
  done
fi

# The longest files first, so that no lane is left with a long file at the end.
files=()
for f in ${E2E_FILES:-app import_changes texts tools analyst trust figures security tooltips own_data}; do
  [ -f "test/$f.test.mjs" ] && files+=("test/$f.test.mjs")
done
for f in test/*.test.mjs; do
  [ -z "${E2E_FILES:-}" ] || break
  [[ " ${files[*]} " == *" $f "* ]] || files+=("$f")
done
printf '%s\n' "${files[@]}" >"$work/queue"
echo 0 >"$work/next"

# A lane takes the next file of the queue until none is left; its output goes to its own log.
run_lane() {
  local l="$1" status=0 i f
  export E2E_BASE_URL="$(cat "$work/base$l")" E2E_PASSWORD="$(cat "$work/password$l")" E2E_CHROMIUM="$chromium_bin"
  export E2E_SHOTS="$here/screenshots"
  while :; do
    i="$(flock "$work/next" bash -c 'i=$(cat "$1"); echo $((i + 1)) >"$1"; echo "$i"' _ "$work/next")"
    f="$(sed -n "$((i + 1))p" "$work/queue")"
    [ -n "$f" ] || break
    node --test --test-concurrency=1 --test-reporter=spec "$f" >>"$work/lane$l.log" 2>&1 || status=1
  done
  return "$status"
}

set +e
lane_pids=()
for ((l = 0; l < lanes; l++)); do run_lane "$l" & lane_pids+=($!); done
status=0
for ((l = 0; l < lanes; l++)); do
  wait "${lane_pids[$l]}" || status=1
  echo "e2e: lane $l (server $(cat "$work/base$l"))" >&2
  cat "$work/lane$l.log"
  if [ "$status" -ne 0 ] && [ -s "$work/home$l/server.err" ]; then
    echo "e2e: lane $l's server standard error (last lines):" >&2
    tail -n 40 "$work/home$l/server.err" >&2
  fi
done
set -e
exit "$status"
