#!/usr/bin/env bash
# Builds the program and starts it. Without a display it starts the headless host instead of the
# window and prints the address of the page.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the headless host; open the printed address in a browser" >&2
  set -- --headless "$@"
fi
# GTK and WebKit keep allocations until exit by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# JavaScriptCore trips a false vptr report in the sanitizer build.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-suppressions=$PWD/tests/window/ubsan.supp}"
# The dev build talks to the local cloud stand-in on https://127.0.0.1:18443; it runs as long as the program.
mkdir -p build/dev/local_cloud/state
coproc CLOUD { exec ./build/dev/bin/nuvra_local_cloud --state build/dev/local_cloud/state; }
trap 'kill "$CLOUD_PID" 2>/dev/null || true' EXIT
if ! read -r -t 20 ready <&"${CLOUD[0]}" || [[ "$ready" != NUVRA_LOCAL_CLOUD_URL=* ]]; then
  echo "[run] the local cloud stand-in did not start (is port 18443 taken?)" >&2
  exit 1
fi
echo "[run] local cloud stand-in at ${ready#NUVRA_LOCAL_CLOUD_URL=}; its replies are canned, no model is called" >&2
./build/dev/bin/nuvra_ai_assistant "$@"
