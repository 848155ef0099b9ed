#!/usr/bin/env bash
# Browser tests: start the built server in a temporary home on a free port and drive the
# web app through Debian's Chromium (headless). Usage: tests/e2e/run.sh <build dir>
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: tests/e2e/run.sh <build dir>}" && pwd)"
binary="$build/vantelor-demo"
[ -x "$binary" ] || { echo "e2e: no server binary at $binary" >&2; exit 1; }
chromium_bin="$(command -v chromium || true)"
[ -n "$chromium_bin" ] || { echo "e2e: Debian's chromium is not installed (scripts/install-deps.sh --test)" >&2; exit 1; }

cd "$here"
npm ci --no-audit --no-fund --loglevel=error

home="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

port="$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
password="e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

VANTELOR_DEMO_HOME="$home" VANTELOR_DEMO_NO_BROWSER=1 VANTELOR_DEMO_PASSWORD="$password" \
  VANTELOR_DEMO_PORT="$port" "$binary" >"$home/server.out" 2>"$home/server.err" &
server_pid=$!

base=""
for _ in $(seq 1 300); do
  base="$(sed -n 's/^Vantelor Demo started: //p' "$home/server.out" | head -n1)"
  [ -n "$base" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "e2e: server exited" >&2; cat "$home/server.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$base" ] || { echo "e2e: server did not start" >&2; exit 1; }
echo "e2e: server at $base" >&2

export E2E_BASE_URL="${base%/}" E2E_PASSWORD="$password" E2E_CHROMIUM="$chromium_bin"
export E2E_SHOTS="$here/screenshots"
set +e
# One server and one store for all files: the files run one after another.
node --test --test-concurrency=1 --test-reporter=spec test/
status=$?
set -e
if [ "$status" -ne 0 ] && [ -s "$home/server.err" ]; then
  echo "e2e: server standard error (last lines):" >&2
  tail -n 40 "$home/server.err" >&2
fi
exit "$status"
